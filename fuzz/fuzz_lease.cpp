// A whole connection on the lease path: the acquire request, then heartbeats,
// against a store with one seat. Whatever the bytes, the seat is back and the
// client gone once the lease ends.
#include "FuzzSupport.h"
#include "LocalServer.h"
#include "lease/LeaseSession.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace LicenseServer;
    LocalServer server;
    server.store.addLicense(LicenseRecord(QStringLiteral("P"), QStringLiteral("1"), {}, {}, {}, {}, 1, QStringLiteral("L")));

    ScriptedStream stream;
    scriptArrivals(stream, data, size);
    HttpConnection connection(stream);
    HttpRequest request;
    QString errorText;
    if (!connection.readRequest(request, errorText, 30000))
        return 0;
    LeaseSession(connection, server.lease).run(request);

    if (!server.registry.clients().isEmpty() || server.pool.usage().value(QStringLiteral("L")) != 0)
        __builtin_trap();
    return 0;
}
