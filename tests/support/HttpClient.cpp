/*
 * Blocking HTTP helpers for tests, which need no event loop since each step waits on the socket
 * itself. HttpClient holds one connection, writes request bytes as given and reads answers through
 * HttpConnection. The free functions build on it: fetch and the status helpers open a connection
 * of their own for each request, while the acquire helpers use the caller's client and leave its
 * connection open. Most failures come back as empty results, false or a short text, so a test
 * checks the value it gets.
 */
#include "HttpClient.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QJsonObject>
#include <QStringList>

bool HttpClient::connectTo(quint16 port, int timeoutMs)
{
    m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return m_socket.waitForConnected(timeoutMs);
}

void HttpClient::send(const QByteArray &bytes)
{
    // The wait pushes the bytes out, as no event loop may be running to do it. Its result is not
    // passed on; a broken connection shows when the answer is read.
    m_socket.write(bytes);
    m_socket.waitForBytesWritten(5000);
}

bool HttpClient::readResponse(ParsedResponse &response, int timeoutMs)
{
    // Whatever the daemon sends, up to a status page or a usage report.
    constexpr qint64 bodyLimit = 256 * 1024 * 1024;
    LicenseServer::HttpResponse answer;
    LicenseServer::ReadError error;
    if (!m_connection.readResponse(answer, error, timeoutMs, bodyLimit))
        return false;
    // Put together again from the parsed parts, as in "HTTP/1.1 200 OK", which answers compares
    // whole. When the read fails, response stays as it was.
    response.statusLine = QStringLiteral("%1 %2 %3").arg(answer.protocolVersion).arg(answer.statusCode).arg(answer.reason);
    response.headers = answer.headers;
    response.body = answer.body;
    return true;
}

// Leaves what arrives meanwhile for the next response.
bool HttpClient::waitForClose(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Waits in steps of at most 100 ms and looks at the state after each, so it can overrun a
    // little: with 250 ms and a silent server it gives up at about 300 ms.
    while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired())
        m_socket.waitForReadyRead(100);
    return m_socket.state() != QAbstractSocket::ConnectedState;
}

QByteArray httpRequest(const QByteArray &method, const QByteArray &path, const QByteArray &body)
{
    // Content-Length is sent even without a body, as 0, so the server knows where the request ends
    // and more bytes may follow on the connection.
    return method + ' ' + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

QByteArray acquireBody(const QString &product, const QString &version, const QString &sessionToken)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("protocol"), QStringLiteral("1")},
                                     {QStringLiteral("product"), product},
                                     {QStringLiteral("version"), version},
                                     {QStringLiteral("releaseDate"), QStringLiteral("2026-01-01")},
                                     {QStringLiteral("sessionToken"), sessionToken}})
        .toJson(QJsonDocument::Compact);
}

QByteArray withoutCellLabels(const QByteArray &page)
{
    // The match ends at the attribute's own closing quote, so one label cannot swallow the cells
    // up to the next. A cell opened as td data-label="User" becomes a plain td.
    static const QRegularExpression label(QStringLiteral(" data-label=\"[^\"]*\""));
    return QString::fromUtf8(page).remove(label).toUtf8();
}

// Without a connection or an answer the response is empty, so callers see an empty status line and
// body. The connection closes when client goes out of scope.
ParsedResponse fetch(quint16 port, const QByteArray &path)
{
    HttpClient client;
    ParsedResponse response;
    if (client.connectTo(port)) {
        client.send(httpRequest("GET", path));
        client.readResponse(response);
    }
    return response;
}

QJsonObject statusOf(quint16 port)
{
    // An empty or unreadable body parses to an empty object, so a daemon that does not answer
    // looks like one with nothing to report.
    return QJsonDocument::fromJson(fetch(port, "/status.json").body).object();
}

QJsonObject statusClientOf(quint16 port, const QString &user)
{
    for (const QJsonValue client : statusOf(port).value(QStringLiteral("clients")).toArray()) {
        if (client.toObject().value(QStringLiteral("user")).toString() == user)
            return client.toObject();
    }
    return {};
}

bool answers(quint16 port)
{
    // A failed fetch has an empty status line and so gives false.
    return fetch(port, "/static/stats/img/favicon.ico").statusLine == QLatin1String("HTTP/1.1 200 OK");
}

// True means that an answer came, be it a grant or a refusal; isGrant tells them apart. Only the
// first answer is read, and what extraBytes bring about is left for later reads.
bool acquire(HttpClient &client, quint16 port, const QString &product, const QString &version,
             ParsedResponse &response, const QString &token, const QByteArray &extraBytes)
{
    if (!client.connectTo(port))
        return false;
    client.send(httpRequest("POST", "/licenses/acquire", acquireBody(product, version, token)) + extraBytes);
    return client.readResponse(response);
}

bool isGrant(const ParsedResponse &response)
{
    // A body that is not JSON, or has no boolean result, counts as no grant.
    return QJsonDocument::fromJson(response.body).object().value(QStringLiteral("result")).toBool();
}

bool leaseAs(HttpClient &client, quint16 port, const QString &product, const QString &version, const QString &user,
             const QString &host)
{
    // The texts for no connection and no answer are not empty, so they count as not granted too.
    return seatAnswerAs(client, port, product, version, user, host).isEmpty();
}

QString seatAnswerAs(HttpClient &client, quint16 port, const QString &product, const QString &version,
                     const QString &user, const QString &host, const QString &source)
{
    client.socket().bind(QHostAddress(source));
    if (!sendAcquireAs(client, port, product, version, user, host))
        return QStringLiteral("no connection");
    return seatAnswer(client);
}

bool sendAcquireAs(HttpClient &client, quint16 port, const QString &product, const QString &version,
                   const QString &user, const QString &host, int waitSeconds)
{
    // The body is parsed again to add fields to it, so these requests carry the same default token
    // and release date as plain ones.
    QJsonObject body = QJsonDocument::fromJson(acquireBody(product, version)).object();
    body.insert(QStringLiteral("user"), user);
    body.insert(QStringLiteral("host"), host);
    // With 0 or less the field is left out altogether, not sent as 0.
    if (waitSeconds > 0)
        body.insert(QStringLiteral("wait"), waitSeconds);
    if (!client.connectTo(port))
        return false;
    client.send(httpRequest("POST", "/licenses/acquire", QJsonDocument(body).toJson(QJsonDocument::Compact)));
    return true;
}

// Kept apart from sending so that a test can put several clients in line before it reads any
// answer. For a request that waits, timeoutMs should exceed that wait: one queued for 10 s may be
// answered after the default 5000 ms, which gives "no answer" here.
QString seatAnswer(HttpClient &client, int timeoutMs)
{
    ParsedResponse response;
    if (!client.readResponse(response, timeoutMs))
        return QStringLiteral("no answer");
    const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
    return answer.value(QStringLiteral("result")).toBool() ? QString() : answer.value(QStringLiteral("message")).toString();
}

bool lease(HttpClient &client, quint16 port, const QString &product, const QString &version,
           const QByteArray &extraBytes)
{
    ParsedResponse response;
    // isGrant is asked only once an answer has been read.
    return acquire(client, port, product, version, response, QStringLiteral("token"), extraBytes) && isGrant(response);
}
