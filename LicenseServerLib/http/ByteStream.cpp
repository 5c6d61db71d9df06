#include "ByteStream.h"

#include <chrono>

namespace LicenseServer {

qint64 ByteStream::nowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace LicenseServer
