// The request reader on any bytes, in any pieces: requests are read one after
// the other until the reader fails, as on a kept-alive lease connection.
#include "FuzzSupport.h"
#include "http/HttpConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ScriptedStream stream;
    scriptArrivals(stream, data, size);
    LicenseServer::HttpConnection connection(stream);
    LicenseServer::HttpRequest request;
    LicenseServer::ReadError error;
    int requests = 0;
    while (connection.readRequest(request, error, 10000)) {
        // Every request read carries the length of the body it holds.
        if (request.headers.value(QStringLiteral("Content-Length")).toInt() != request.body.size()
            || request.body.size() > LicenseServer::HttpConnection::bodyLimit)
            __builtin_trap();
        ++requests;
    }
    if (error.cause == LicenseServer::ReadFailure::None || error.text.isEmpty())
        __builtin_trap();
    return 0;
}
