/*
 * Default peer text, quiet wait and steady clock, built on the stream's virtual methods.
 */
#include "http/ByteStream.h"

#include "base/SteadyClock.h"

namespace LicenseServer {

QString ByteStream::peerText() const
{
    return QStringLiteral("%1:%2").arg(peerAddress()).arg(peerPort());
}

ThreadWakeup::WaitEnd ByteStream::waitForPeer(int msecs, ThreadWakeup &wakeup)
{
    // Bytes already buffered in the device would not wake a wait on the descriptor.
    if (device().bytesAvailable() > 0 || !isConnected())
        return ThreadWakeup::WaitEnd::Readable;
    return wakeup.wait(descriptor(), msecs);
}

qint64 ByteStream::nowMs() const
{
    return steadyNowMs();
}

} // namespace LicenseServer
