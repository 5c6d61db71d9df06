#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

namespace LicenseServer {

// Header names are case-sensitive, one value per name, no defined order.
using HttpHeaders = QHash<QString, QString>;

struct HttpRequest {
    HttpRequest() = default;
    // Sets "Content-Length" to the length of body, whatever the peer announced.
    HttpRequest(const QString &method, const QString &path, const QString &protocolVersion,
                const HttpHeaders &headers, const QByteArray &body);

    QString method;
    QString path;
    QString protocolVersion;
    HttpHeaders headers;
    QByteArray body;
};

struct HttpResponse {
    QString protocolVersion;
    qint32 statusCode = 0;
    HttpHeaders headers;
    QByteArray body;
    // As read; when empty, written as the status table's phrase.
    QString reason;
};

// The value of a header, its name matched in any case; null when absent.
QString headerValue(const HttpHeaders &headers, const QString &name);

// Empty for a code the status table lacks.
QString reasonPhrase(qint32 statusCode);
QByteArray serialize(const HttpResponse &response);

// Every response of this server is built here: "HTTP/1.1", the status, the
// content type and connection headers, and Content-Length of the body.
HttpResponse makeResponse(qint32 statusCode, const QString &contentType, const QString &connection,
                          const QByteArray &body);
// The head of a response whose body runs up to the close, sent in pieces
// after it.
HttpResponse makeStreamedResponse(qint32 statusCode, const QString &contentType);
// The head of a response whose body follows in chunks (chunkOf each piece,
// then lastChunk): unlike a body up to the close, a client can tell a whole
// answer from one cut short.
HttpResponse makeChunkedResponse(qint32 statusCode, const QString &contentType);
QByteArray chunkOf(const QByteArray &bytes);
QByteArray lastChunk();
HttpResponse makeContentResponse(const QByteArray &body, const QString &contentType);
// Marks an answer made for this request (the page, its JSON, metrics, usage,
// admin): never stored by a cache, never sniffed as another type, never
// shown in another site's frame.
HttpResponse withPageHeaders(HttpResponse response);
HttpResponse makeNotFoundResponse();

} // namespace LicenseServer
