#include "lease/LeaseResponses.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace LicenseServer {

namespace {

// Qt's indented form: sorted keys, four blanks per level, final line break.
HttpResponse makeJsonResponse(const QJsonObject &object)
{
    return makeResponse(200, QStringLiteral("text/json"), QStringLiteral("Keep-Alive"),
                        QJsonDocument(object).toJson(QJsonDocument::Indented));
}

} // namespace

HttpResponse makeAcquireGrantedResponse(const LicenseRecord &license, const QString &sessionToken,
                                        const QString &resumeToken)
{
    QJsonObject grant{{QStringLiteral("license"), license.toJson()},
                      {QStringLiteral("result"), true},
                      {QStringLiteral("sessionToken"), sessionToken}};
    if (!resumeToken.isEmpty())
        grant.insert(QStringLiteral("resumeToken"), resumeToken);
    return makeJsonResponse(grant);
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

HttpResponse makeReleaseResponse()
{
    return makeJsonResponse({{QStringLiteral("released"), true}});
}

} // namespace LicenseServer
