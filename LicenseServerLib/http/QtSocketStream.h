#pragma once

#include "http/ByteStream.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace LicenseServer {

// A Qt socket, which it does not own, as a byte stream: for blocking use on
// a thread without an event loop, as the client tool and the tests use it.
class QtSocketStream : public ByteStream {
public:
    explicit QtSocketStream(QTcpSocket &socket) : m_socket(socket) {}

    QIODevice &device() override { return m_socket; }
    bool isConnected() const override { return m_socket.state() == QAbstractSocket::ConnectedState; }
    bool closedByPeer() const override { return m_socket.error() == QAbstractSocket::RemoteHostClosedError; }
    QString errorText() const override { return m_socket.errorString(); }
    QString peerAddress() const override { return m_socket.peerAddress().toString(); }
    quint16 peerPort() const override { return m_socket.peerPort(); }

private:
    QTcpSocket &m_socket;
};

} // namespace LicenseServer
