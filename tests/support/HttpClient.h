#pragma once

#include "http/HttpConnection.h"
#include "http/QtSocketStream.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QTcpSocket>

struct ParsedResponse {
    QString statusLine;
    QHash<QString, QString> headers;
    QByteArray body;
};

// A blocking test client on loopback that speaks raw bytes.
class HttpClient {
public:
    bool connectTo(quint16 port, int timeoutMs = 5000);
    void send(const QByteArray &bytes);
    // Reads one response: by Content-Length, chunked, or up to the close.
    bool readResponse(ParsedResponse &response, int timeoutMs = 5000);
    // True when the server closed the connection within timeoutMs.
    bool waitForClose(int timeoutMs = 5000);
    void close() { m_socket.abort(); }
    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    LicenseServer::QtSocketStream m_stream{m_socket};
    LicenseServer::HttpConnection m_connection{m_stream};
};

QByteArray httpRequest(const QByteArray &method, const QByteArray &path, const QByteArray &body = QByteArray());
QByteArray acquireBody(const QString &product, const QString &version, const QString &sessionToken = QStringLiteral("token"));
// Sends one request on a new connection and reads the response.
ParsedResponse fetch(quint16 port, const QByteArray &path);
// The status page's HTML without the labels its cells carry for narrow
// screens, so that rows compare as plain cells.
QByteArray withoutCellLabels(const QByteArray &page);
// The daemon's /status.json.
QJsonObject statusOf(quint16 port);
// The first client /status.json lists for user; empty when none.
QJsonObject statusClientOf(quint16 port, const QString &user);
// True when the daemon serves a static file. Connections are accepted in
// order, so every connection opened before this one has been taken in too.
bool answers(quint16 port);

// Connects, sends an acquire request (and extraBytes right behind it in the
// same write) and reads the answer.
bool acquire(HttpClient &client, quint16 port, const QString &product, const QString &version,
             ParsedResponse &response, const QString &token = QStringLiteral("token"),
             const QByteArray &extraBytes = QByteArray());
bool isGrant(const ParsedResponse &response);
// The same, naming the user and the host in the acquire request.
bool leaseAs(HttpClient &client, quint16 port, const QString &product, const QString &version, const QString &user,
             const QString &host);
// The same from source: the answer's message, "" for a grant, or "no
// connection" / "no answer".
QString seatAnswerAs(HttpClient &client, quint16 port, const QString &product, const QString &version,
                     const QString &user, const QString &host, const QString &source = QStringLiteral("127.0.0.1"));
// Sends an acquire naming user and host, asking to wait in line up to
// waitSeconds when none is free; reads nothing. False without a connection.
bool sendAcquireAs(HttpClient &client, quint16 port, const QString &product, const QString &version,
                   const QString &user, const QString &host, int waitSeconds = 0);
// The answer to an acquire: its message, "" for a grant, or "no answer"
// when none came within timeoutMs.
QString seatAnswer(HttpClient &client, int timeoutMs = 5000);
// Takes a seat on a new connection; true when it was granted.
bool lease(HttpClient &client, quint16 port, const QString &product, const QString &version,
           const QByteArray &extraBytes = QByteArray());
