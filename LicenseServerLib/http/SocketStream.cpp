#include "http/SocketStream.h"

#include <QHostAddress>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace LicenseServer {

const char *const remoteClosedText = "The remote host closed the connection";

namespace {

bool peerGone(int error)
{
    return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ESHUTDOWN;
}

// A workstation that loses power mid-connection sends nothing more: without
// probes its connection would hold a thread until the daemon ends. Idle 60 s,
// then six probes 10 s apart: gone within about two minutes.
void enableKeepAlive(int descriptor)
{
    const int on = 1;
    const int idleSeconds = 60;
    const int intervalSeconds = 10;
    const int probes = 6;
    ::setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

} // namespace

bool pollFor(int descriptor, short events, int msecs)
{
    struct pollfd entry = {descriptor, events, 0};
    int result;
    do {
        result = ::poll(&entry, 1, msecs < 0 ? -1 : msecs);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

SocketStream::SocketStream(int descriptor) : m_descriptor(descriptor)
{
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        failWith(errno);
        return;
    }
    const QHostAddress peer(reinterpret_cast<const sockaddr *>(&address));
    m_peerAddress = peer.toString();
    m_peerPort = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port)
                                               : ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    m_valid = true;
    enableKeepAlive(descriptor);
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void SocketStream::failWith(int error)
{
    m_failed = true;
    m_closedByPeer = peerGone(error);
    m_errorText = m_closedByPeer ? QString::fromLatin1(remoteClosedText) : QString::fromLocal8Bit(std::strerror(error));
}

qint64 SocketStream::bytesAvailable() const
{
    return m_readBuffer.size();
}

qint64 SocketStream::bytesToWrite() const
{
    return m_writeBuffer.size() - m_writeOffset;
}

void SocketStream::interrupt()
{
    ::shutdown(m_descriptor, SHUT_RDWR);
}

void SocketStream::endReading()
{
    ::shutdown(m_descriptor, SHUT_RD);
}

bool SocketStream::isConnected() const
{
    return m_valid && !m_failed && !m_closedByPeer;
}

QString SocketStream::errorText() const
{
    return m_errorText.isEmpty() ? QStringLiteral("Unknown error") : m_errorText;
}

bool SocketStream::receive(int flags)
{
    char chunk[receiveChunk];
    ssize_t received;
    do {
        received = ::recv(m_descriptor, chunk, sizeof chunk, flags);
    } while (received < 0 && errno == EINTR);
    if (received > 0) {
        m_readBuffer.append(chunk, static_cast<int>(received));
        return true;
    }
    if (received == 0) {
        m_closedByPeer = true;
        m_errorText = QString::fromLatin1(remoteClosedText);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failWith(errno);
    }
    return false;
}

// A read shorter than the chunk emptied the socket: no second call to learn
// it. A few rounds at most, so that a flooding client waits its turn.
bool SocketStream::receiveNow()
{
    constexpr int rounds = 8;
    const int before = m_readBuffer.size();
    for (int round = 0; round < rounds; ++round) {
        const int had = m_readBuffer.size();
        if (!receive() || m_readBuffer.size() - had < receiveChunk)
            break;
    }
    return m_readBuffer.size() > before;
}

bool SocketStream::waitForReadyRead(int msecs)
{
    if (!m_readBuffer.isEmpty())
        return true;
    if (!isConnected())
        return false;
    if (!m_waitedBefore) {
        m_waitedBefore = true;
        if (receive())
            return true;
        if (!isConnected())
            return false;
    }
    if (msecs >= 1000 && isBlocking())
        return receiveWaiting(msecs);
    if (!pollFor(m_descriptor, POLLIN, msecs))
        return false;
    return receive();
}

bool SocketStream::isBlocking()
{
    if (m_blocking == Blocking::Unknown)
        m_blocking = (::fcntl(m_descriptor, F_GETFL) & O_NONBLOCK) == 0 ? Blocking::Yes : Blocking::No;
    return m_blocking == Blocking::Yes;
}

// A long wait is one blocking receive with the socket's receive time-out,
// one call instead of a poll and a receive. The time-out is whole seconds at
// most msecs, set again only when it must shrink or could double, so that a
// lease's heartbeats (each waited for with about the same time) set it once;
// a wait cut short by the rounding is waited again by the caller.
bool SocketStream::receiveWaiting(int msecs)
{
    const int seconds = msecs / 1000;
    if (m_receiveTimeoutSeconds > seconds || m_receiveTimeoutSeconds * 2 <= seconds) {
        const timeval timeout = {seconds, 0};
        if (::setsockopt(m_descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
            return pollFor(m_descriptor, POLLIN, msecs) && receive();
        m_receiveTimeoutSeconds = seconds;
    }
    return receive(0);
}

qint64 SocketStream::readData(char *data, qint64 maxSize)
{
    const int count = static_cast<int>(qMin<qint64>(maxSize, m_readBuffer.size()));
    std::memcpy(data, m_readBuffer.constData(), static_cast<size_t>(count));
    m_readBuffer.remove(0, count);
    return count;
}

// Sends what the socket takes now without waiting; the bytes sent, or -1
// once the connection failed.
qint64 SocketStream::sendNow(const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t sent =
            ::send(m_descriptor, data + done, static_cast<size_t>(size - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            done += sent;
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            failWith(sent < 0 ? errno : EPIPE);
            return -1;
        }
    }
    return done;
}

bool SocketStream::sendPending()
{
    const qint64 sent = sendNow(m_writeBuffer.constData() + m_writeOffset, m_writeBuffer.size() - m_writeOffset);
    if (sent < 0)
        return false;
    m_writeOffset += static_cast<int>(sent);
    if (m_writeOffset == m_writeBuffer.size()) {
        m_writeBuffer.clear();
        m_writeOffset = 0;
    }
    return true;
}

// The end of the peer's data does not stop writing: the answer to a request
// that came before it still goes out. With nothing waiting, the bytes go
// out from the caller's buffer and only what the socket does not take now is
// kept.
qint64 SocketStream::writeData(const char *data, qint64 size)
{
    if (!m_valid || m_failed)
        return -1;
    if (!m_writeBuffer.isEmpty()) {
        m_writeBuffer.append(data, static_cast<int>(size));
        return sendPending() ? size : -1;
    }
    const qint64 sent = sendNow(data, size);
    if (sent < 0)
        return -1;
    m_writeBuffer.append(data + sent, static_cast<int>(size - sent));
    return size;
}

bool SocketStream::waitForBytesWritten(int msecs)
{
    if (bytesToWrite() == 0)
        return false;
    if (m_failed || !pollFor(m_descriptor, POLLOUT, msecs)) {
        if (!m_failed)
            m_errorText = QStringLiteral("Socket operation timed out");
        return false;
    }
    const qint64 before = bytesToWrite();
    return sendPending() && bytesToWrite() < before;
}

} // namespace LicenseServer
