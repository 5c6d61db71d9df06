#include "SocketStream.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <chrono>

namespace LicenseServer {

qint64 ByteStream::nowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QIODevice &SocketStream::device()
{
    return m_socket;
}

bool SocketStream::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

bool SocketStream::closedByPeer() const
{
    return m_socket.error() == QAbstractSocket::RemoteHostClosedError;
}

QString SocketStream::errorText() const
{
    return m_socket.errorString();
}

QString SocketStream::peerAddress() const
{
    return m_socket.peerAddress().toString();
}

quint16 SocketStream::peerPort() const
{
    return m_socket.peerPort();
}

} // namespace LicenseServer
