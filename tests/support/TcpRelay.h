#pragma once

#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

// A TCP relay on loopback with a thread of its own, so that it keeps
// relaying while the test blocks: forwards every connection to a target port
// until it is cut. Cut, it drops the connections it carries and takes new
// ones without ever answering, as a network partition would look to the side
// that connects.
class TcpRelay : public QObject {
    Q_OBJECT
public:
    explicit TcpRelay(quint16 targetPort);
    ~TcpRelay() override;

    quint16 port() const { return m_port; }
    void cut();
    void restore();

private:
    void accept();
    void dropConnections();

    const quint16 m_targetPort;
    quint16 m_port = 0;
    QThread m_thread;
    // Touched on m_thread only.
    QTcpServer *m_server = nullptr;
    bool m_cut = false;
    QList<QTcpSocket *> m_sockets;
};
