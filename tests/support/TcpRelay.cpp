/*
 * Passes bytes both ways between each accepted client and a socket of its own to the target port.
 * The relay object lives on m_thread, where its sockets and slots run; the constructor, cut,
 * restore and the destructor hand their work to that thread and block until it is done. They must
 * therefore be called from another thread, or they would wait for themselves.
 */
#include "TcpRelay.h"

TcpRelay::TcpRelay(quint16 targetPort) : m_targetPort(targetPort)
{
    m_thread.start();
    moveToThread(&m_thread);
    // The server has to be created on the thread that will run it. Blocking also means m_port, the
    // free port the system picked, is set before the constructor returns.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_server = new QTcpServer(this);
            m_server->listen(QHostAddress::LocalHost);
            m_port = m_server->serverPort();
            connect(m_server, &QTcpServer::newConnection, this, &TcpRelay::accept);
        },
        Qt::BlockingQueuedConnection);
}

TcpRelay::~TcpRelay()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            dropConnections();
            delete m_server;
        },
        Qt::BlockingQueuedConnection);
    // The thread must have ended before its QThread member is destroyed, as Qt aborts the program
    // otherwise.
    m_thread.quit();
    m_thread.wait();
}

void TcpRelay::accept()
{
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        m_sockets << client;
        if (m_cut) {
            // Taken in and never answered.
            connect(client, &QTcpSocket::readyRead, client, [client] { client->readAll(); });
            continue;
        }
        auto *upstream = new QTcpSocket(this);
        m_sockets << upstream;
        // Bytes that arrive before the target answers wait in the client's buffer.
        connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
            if (upstream->state() == QAbstractSocket::ConnectedState)
                upstream->write(client->readAll());
        });
        // Sends what the client wrote while the target was still connecting; the handler above
        // left it unread.
        connect(upstream, &QTcpSocket::connected, upstream, [client, upstream] { upstream->write(client->readAll()); });
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
        connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        // A target that refuses the connection never emits disconnected, so the client is dropped
        // from here.
        connect(upstream, &QTcpSocket::errorOccurred, client, &QTcpSocket::abort);
        upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
    }
}

void TcpRelay::dropConnections()
{
    for (QTcpSocket *socket : qAsConst(m_sockets)) {
        // Without this, aborting one socket would signal its partner in the middle of the loop.
        // Sockets that closed earlier are still in the list, as nothing else deletes or removes
        // them.
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    }
    m_sockets.clear();
}

void TcpRelay::cut()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_cut = true;
            dropConnections();
        },
        Qt::BlockingQueuedConnection);
}

void TcpRelay::restore()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_cut = false;
            // Connections taken in during the cut have no upstream socket, so they are dropped and
            // the peer has to connect again.
            dropConnections();
        },
        Qt::BlockingQueuedConnection);
}
