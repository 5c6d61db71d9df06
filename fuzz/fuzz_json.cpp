// The lease message parsers and the repeated-key filter in front of Qt's JSON
// parser. Filtering twice must change nothing more: the first pass leaves no
// repeated key behind.
#include "base/JsonParsing.h"
#include "lease/LeaseRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace LicenseServer;
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));
    AcquireRequest acquire;
    HeartbeatRequest heartbeat;
    QString error;
    parseAcquireRequest(text, acquire, error);
    parseHeartbeatRequest(text, heartbeat, error);

    const QByteArray once = withoutRepeatedKeys(text);
    if (once.size() > text.size() || withoutRepeatedKeys(once) != once)
        __builtin_trap();
    return 0;
}
