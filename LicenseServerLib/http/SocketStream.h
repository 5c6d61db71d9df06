#pragma once

#include "ByteStream.h"

class QTcpSocket;

namespace LicenseServer {

// A connected TCP socket, used with blocking calls on its worker's thread.
class SocketStream : public ByteStream {
public:
    explicit SocketStream(QTcpSocket &socket) : m_socket(socket) {}

    QIODevice &device() override;
    bool isConnected() const override;
    bool closedByPeer() const override;
    QString errorText() const override;
    QString peerAddress() const override;
    quint16 peerPort() const override;

private:
    QTcpSocket &m_socket;
};

} // namespace LicenseServer
