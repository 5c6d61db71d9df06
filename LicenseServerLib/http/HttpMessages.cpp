/*
 * Builds HTTP messages as plain values and turns responses into the bytes to send. The response
 * builders stack: makeResponse sets the common headers, makeStreamedResponse takes the length away
 * again, and makeChunkedResponse adds the chunked encoding to that. serialize then writes the head
 * and whatever body the value holds; for a chunked answer the pieces follow separately through
 * chunkOf and lastChunk. Nothing is shared between calls.
 */
#include "http/HttpMessages.h"

#include <QStringList>

namespace LicenseServer {

HttpRequest::HttpRequest(const QString &method, const QString &path, const QString &protocolVersion,
                         const HttpHeaders &headers, const QByteArray &body)
    : method(method), path(path), protocolVersion(protocolVersion), headers(headers), body(body)
{
    // The parameter of the same name hides the member, hence this->. The insert replaces a value
    // kept under exactly this spelling.
    this->headers.insert(QStringLiteral("Content-Length"), QString::number(body.size()));
}

QString headerValue(const HttpHeaders &headers, const QString &name)
{
    // The hash looks names up by exact case, so every entry is compared instead. If two names
    // differ only in case, either may be found first.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return QString();
}

QString reasonPhrase(qint32 statusCode)
{
    // A code not listed gives a null string; serialize then ends the status line with the space
    // after the code.
    switch (statusCode) {
    case 200: return QStringLiteral("OK");
    case 400: return QStringLiteral("Bad request");
    case 401: return QStringLiteral("Unauthorized");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not found");
    case 405: return QStringLiteral("Method not allowed");
    case 500: return QStringLiteral("Internal server error");
    case 502: return QStringLiteral("Bad gateway");
    default: return QString();
    }
}

QByteArray serialize(const HttpResponse &response)
{
    QStringList lines;
    lines << QStringLiteral("%1 %2 %3")
                 .arg(response.protocolVersion)
                 .arg(response.statusCode)
                 .arg(response.reason.isEmpty() ? reasonPhrase(response.statusCode) : response.reason);
    // The two-argument arg fills both places in one pass, so a "%1" inside a header value is left
    // as it is.
    for (auto it = response.headers.cbegin(); it != response.headers.cend(); ++it)
        lines << QStringLiteral("%1: %2").arg(it.key(), it.value());
    // The join puts CR LF only between entries, so two empty ones are needed: "A: b", "", ""
    // becomes "A: b\r\n\r\n".
    lines << QString() << QString();
    return lines.join(QStringLiteral("\r\n")).toUtf8() + response.body;
}

HttpResponse makeResponse(qint32 statusCode, const QString &contentType, const QString &connection,
                          const QByteArray &body)
{
    HttpResponse response;
    response.protocolVersion = QStringLiteral("HTTP/1.1");
    response.statusCode = statusCode;
    response.headers.insert(QStringLiteral("Content-Type"), contentType);
    response.headers.insert(QStringLiteral("Connection"), connection);
    response.headers.insert(QStringLiteral("Content-Length"), QString::number(body.size()));
    response.body = body;
    return response;
}

HttpResponse makeStreamedResponse(qint32 statusCode, const QString &contentType)
{
    HttpResponse response = makeResponse(statusCode, contentType, QStringLiteral("Close"), QByteArray());
    // makeResponse announced the empty body as length 0, which would tell the client that nothing
    // follows.
    response.headers.remove(QStringLiteral("Content-Length"));
    return response;
}

HttpResponse makeChunkedResponse(qint32 statusCode, const QString &contentType)
{
    HttpResponse response = makeStreamedResponse(statusCode, contentType);
    response.headers.insert(QStringLiteral("Transfer-Encoding"), QStringLiteral("chunked"));
    return response;
}

QByteArray chunkOf(const QByteArray &bytes)
{
    // The size is in hexadecimal: 26 bytes start with "1a\r\n". Empty input gives the same bytes
    // as lastChunk and so ends the body.
    return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

QByteArray lastChunk()
{
    return QByteArrayLiteral("0\r\n\r\n");
}

HttpResponse withPageHeaders(HttpResponse response)
{
    response.headers.insert(QStringLiteral("X-Content-Type-Options"), QStringLiteral("nosniff"));
    response.headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));
    response.headers.insert(QStringLiteral("Content-Security-Policy"), QStringLiteral("frame-ancestors 'none'"));
    return response;
}

HttpResponse makeContentResponse(const QByteArray &body, const QString &contentType)
{
    return makeResponse(200, contentType, QStringLiteral("Close"), body);
}

HttpResponse makeNotFoundResponse()
{
    return makeResponse(404, QStringLiteral("text/html"), QStringLiteral("Close"),
                        QByteArrayLiteral("<html><head><title>404 Not Found</title></head>"
                                          "<body><h1>404 Not found</h1></body></html>"));
}

} // namespace LicenseServer
