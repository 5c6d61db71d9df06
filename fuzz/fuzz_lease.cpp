// A whole connection on the lease path: the acquire request, then heartbeats,
// against a store with one seat. Whatever the bytes, the seat is back and the
// client gone once the lease ends.
#include "ClientRegistry.h"
#include "FuzzSupport.h"
#include "LeaseSession.h"
#include "LicenseStore.h"
#include "ServerContext.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace LicenseServer;
    LicenseStore store;
    store.addLicense(LicenseRecord(QStringLiteral("P"), QStringLiteral("1"), {}, {}, {}, {}, 1, QStringLiteral("L")));
    ClientRegistry registry;
    ServerContext context{store, registry, ServerInfo()};

    ScriptedStream stream;
    scriptArrivals(stream, data, size);
    HttpConnection connection(stream);
    HttpRequest request;
    QString errorText;
    if (!connection.readRequest(request, errorText, 30000))
        return 0;
    LeaseSession(connection, context).run(request);

    LicenseRecord license;
    AcquireOutcome outcome;
    if (!registry.clients().isEmpty() || !store.acquireSeat(QStringLiteral("P"), QStringLiteral("1"), license, outcome))
        __builtin_trap();
    return 0;
}
