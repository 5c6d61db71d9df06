// The license file reader on any text. Every record it returns is valid and
// survives its own JSON form unchanged.
#include "FuzzSupport.h"
#include "licenses/LicenseFile.h"
#include "licenses/LicenseRecord.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace LicenseServer;
    QList<LicenseRecord> records;
    try {
        records = parseLicenseFile(QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)));
    } catch (const LicenseError &) {
        return 0;
    }
    for (const LicenseRecord &record : records) {
        if (!(LicenseRecord::fromJson(record.toJson()) == record))
            __builtin_trap();
    }
    return 0;
}
