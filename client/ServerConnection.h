#pragma once

#include "http/HttpConnection.h"
#include "http/QtSocketStream.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QSslSocket>

#include <functional>

// A blocking HTTP/1.1 client for one connection to the license server: sends
// a request and reads its answer with the daemon's own codec. Every answer is
// bounded: a head of at most 64 KiB, a body of at most the caller's limit,
// all of it within the caller's time; anything else is an error, so a broken
// or hostile server cannot make the client grow or hang.
class ServerConnection {
public:
    struct Response {
        int status = 0;
        QHash<QString, QString> headers;
        QByteArray body;
    };

    // Lease answers are small; status and reports list every client.
    static constexpr qint64 leaseBodyLimit = 64 * 1024;
    static constexpr qint64 reportBodyLimit = 64 * 1024 * 1024;

    // PEM files for https: the CA that issued the server's certificate (none:
    // the system's), and this client's certificate and key when the server
    // asks for one.
    struct TlsFiles {
        QString caFile;
        QString certificateFile;
        QString keyFile;
    };
    // Applies to every connection made after it.
    static void setTlsFiles(const TlsFiles &files);

    // [http://]HOST:PORT, or https://HOST:PORT for TLS (the server's
    // certificate is verified); false with errorText when it does not parse,
    // connect or verify.
    bool connectTo(const QString &address, QString &errorText, int timeoutMs = 5000);
    bool exchange(const QByteArray &method, const QByteArray &path, const QByteArray &body, qint64 bodyLimit,
                  Response &response, QString &errorText, int timeoutMs = 15000);
    // A GET whose answer comes in chunks, each handed to sink as it comes;
    // true once the last came. An error's answer, not in chunks, is read
    // whole into response instead.
    bool download(const QByteArray &path, Response &response, const std::function<bool(const QByteArray &)> &sink,
                  QString &errorText, int timeoutMs = 15000);
    // Header lines ("Name: value\r\n") sent with every request after this.
    void setExtraHeaders(const QByteArray &lines) { m_extraHeaders = lines; }

private:
    bool startTls(const QString &host, quint16 port, QString &errorText, int timeoutMs);

    QSslSocket m_socket;
    LicenseServer::QtSocketStream m_stream{m_socket};
    LicenseServer::HttpConnection m_connection{m_stream};
    QByteArray m_extraHeaders;
};
