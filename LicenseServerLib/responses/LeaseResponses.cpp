/*
 * Builds the JSON answers of the lease protocol: an acquire granted, an acquire denied and a
 * heartbeat. Each public function only names its fields; the shared helper turns them into a
 * complete 200 response that keeps the connection open, so a denial differs from a grant by the
 * body's result field and not by the status.
 */
#include "LeaseResponses.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace LicenseServer {

namespace {

// Qt's indented form: sorted keys, four blanks per level, final line break.
HttpResponse makeJsonResponse(const QJsonObject &object)
{
    HttpResponse response;
    response.protocolVersion = QStringLiteral("HTTP/1.1");
    response.statusCode = 200;
    response.headers.insert(QStringLiteral("Content-Type"), QStringLiteral("text/json"));
    response.headers.insert(QStringLiteral("Connection"), QStringLiteral("Keep-Alive"));
    response.body = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // Counted in bytes from the finished body, so it must follow the line that fills it.
    response.headers.insert(QStringLiteral("Content-Length"), QString::number(response.body.size()));
    return response;
}

} // namespace

HttpResponse makeAcquireGrantedResponse(const LicenseRecord &license, const QString &sessionToken)
{
    return makeJsonResponse({{QStringLiteral("license"), license.toJson()},
                             {QStringLiteral("result"), true},
                             {QStringLiteral("sessionToken"), sessionToken}});
}

HttpResponse makeAcquireDeniedResponse(const QString &reason, const QString &sessionToken)
{
    return makeJsonResponse({{QStringLiteral("message"), reason},
                             {QStringLiteral("result"), false},
                             {QStringLiteral("sessionToken"), sessionToken}});
}

HttpResponse makeHeartbeatResponse()
{
    return makeJsonResponse({{QStringLiteral("heartbeat"), true}});
}

} // namespace LicenseServer
