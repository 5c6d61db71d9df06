// The response reader on any bytes, in any pieces, as the etcd gateway and
// the client tool meet them: answers are read one after the other until the
// reader fails, with a reason; every body stays within its limit.
#include "FuzzSupport.h"
#include "http/HttpConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr qint64 bodyLimit = 4096;
    ScriptedStream stream;
    scriptArrivals(stream, data, size);
    LicenseServer::HttpConnection connection(stream);
    LicenseServer::HttpResponse response;
    LicenseServer::ReadError error;
    int responses = 0;
    while (connection.readResponse(response, error, 10000, bodyLimit)) {
        if (response.body.size() > bodyLimit || ++responses > 10000)
            __builtin_trap();
    }
    if (error.cause == LicenseServer::ReadFailure::None || error.text.isEmpty())
        __builtin_trap();
    return 0;
}
