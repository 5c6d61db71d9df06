#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTcpSocket>

// A blocking HTTP/1.1 client for one connection to the license server: sends
// a request and reads its answer, by Content-Length or up to the close.
class ServerConnection {
public:
    struct Response {
        int status = 0;
        QHash<QString, QString> headers;
        QByteArray body;
    };

    // host:port; false with errorText when it does not parse or connect.
    bool connectTo(const QString &address, QString &errorText, int timeoutMs = 5000);
    bool exchange(const QByteArray &method, const QByteArray &path, const QByteArray &body, Response &response,
                  QString &errorText, int timeoutMs = 15000);
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

private:
    bool fill(QString &errorText, int timeoutMs);

    QTcpSocket m_socket;
    QByteArray m_buffer;
};
