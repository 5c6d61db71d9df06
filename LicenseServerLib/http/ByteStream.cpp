#include "ByteStream.h"

#include <chrono>

namespace LicenseServer {

QString ByteStream::peerText() const
{
    return QStringLiteral("%1:%2").arg(peerAddress()).arg(peerPort());
}

qint64 ByteStream::nowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace LicenseServer
