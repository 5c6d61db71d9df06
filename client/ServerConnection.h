#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTcpSocket>

// A blocking HTTP/1.1 client for one connection to the license server: sends
// a request and reads its answer, by Content-Length or up to the close. Every
// answer is bounded: a head of at most headLimit bytes, a body of at most the
// caller's limit, all of it within the caller's time; anything else is an
// error, so a broken or hostile server cannot make the client grow or hang.
class ServerConnection {
public:
    struct Response {
        int status = 0;
        QHash<QString, QString> headers;
        QByteArray body;
    };

    static constexpr int headLimit = 64 * 1024;
    // Lease answers are small; status and reports list every client.
    static constexpr qint64 leaseBodyLimit = 64 * 1024;
    static constexpr qint64 reportBodyLimit = 64 * 1024 * 1024;

    // host:port; false with errorText when it does not parse or connect.
    bool connectTo(const QString &address, QString &errorText, int timeoutMs = 5000);
    bool exchange(const QByteArray &method, const QByteArray &path, const QByteArray &body, qint64 bodyLimit,
                  Response &response, QString &errorText, int timeoutMs = 15000);
    // Header lines ("Name: value\r\n") sent with every request after this.
    void setExtraHeaders(const QByteArray &lines) { m_extraHeaders = lines; }

private:
    bool fill(qint64 limit, QString &errorText, int timeoutMs);
    bool readHead(Response &response, QString &errorText, int timeoutMs);

    QTcpSocket m_socket;
    QByteArray m_buffer;
    QByteArray m_extraHeaders;
};
