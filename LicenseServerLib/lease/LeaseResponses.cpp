/*
 * Builds the HTTP answers of the lease exchange, each a JSON object whose fields depend on what
 * the caller filled in. Details left at their defaults add no field, which keeps protocol 1's
 * answers unchanged. Answers after which the connection may go on carry Keep-Alive; refusals of a
 * malformed request, the last word on an ended lease and the answer to a return carry Close. The
 * functions keep no state and send nothing themselves.
 */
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
                                        const QString &resumeToken, const GrantDetails &details)
{
    QJsonObject grant{{QStringLiteral("license"), license.toJson()},
                      {QStringLiteral("result"), true},
                      {QStringLiteral("sessionToken"), sessionToken}};
    if (!resumeToken.isEmpty())
        grant.insert(QStringLiteral("resumeToken"), resumeToken);
    // The lease id decides for both fields: a time-out without an id is not sent.
    if (!details.leaseId.isEmpty()) {
        grant.insert(QStringLiteral("lease"), details.leaseId);
        grant.insert(QStringLiteral("heartbeatTimeout"), details.heartbeatTimeoutSeconds);
    }
    // Converted to UTC first, so that the ISO text ends in Z and a client in another time zone
    // reads the same moment.
    if (!details.borrowCertificate.isEmpty()) {
        grant.insert(QStringLiteral("borrowCertificate"), details.borrowCertificate);
        grant.insert(QStringLiteral("borrowEnds"), details.borrowEnds.toUTC().toString(Qt::ISODate));
    }
    return makeJsonResponse(grant);
}

HttpResponse makeAcquireDeniedResponse(const QString &reason, const QString &sessionToken,
                                       const DenialDetails &details)
{
    QJsonObject denial{{QStringLiteral("message"), reason},
                       {QStringLiteral("result"), false},
                       {QStringLiteral("sessionToken"), sessionToken}};
    if (details.reason)
        denial.insert(QStringLiteral("reason"), QLatin1String(details.reason));
    // Zero is sent as a real value and only a negative one is left out. Without a reason the hint
    // is dropped too, as protocol 1 knows neither field.
    if (details.reason && details.retryAfterSeconds >= 0)
        denial.insert(QStringLiteral("retryAfter"), details.retryAfterSeconds);
    return makeJsonResponse(denial);
}

HttpResponse makeMalformedAcquireResponse(const QString &problem)
{
    const QJsonObject answer{{QStringLiteral("message"), problem},
                             {QStringLiteral("reason"), QStringLiteral("malformed_request")},
                             {QStringLiteral("result"), false}};
    // Not made by makeJsonResponse(), which is fixed to status 200 and Keep-Alive.
    return makeResponse(400, QStringLiteral("text/json"), QStringLiteral("Close"),
                        QJsonDocument(answer).toJson(QJsonDocument::Indented));
}

HttpResponse makeHeartbeatResponse()
{
    return makeJsonResponse({{QStringLiteral("heartbeat"), true}});
}

HttpResponse makeLeaseEndedResponse(const char *reason, const QString &message)
{
    const QJsonObject answer{{QStringLiteral("heartbeat"), false},
                             {QStringLiteral("message"), message},
                             {QStringLiteral("reason"), QLatin1String(reason)}};
    return makeResponse(200, QStringLiteral("text/json"), QStringLiteral("Close"),
                        QJsonDocument(answer).toJson(QJsonDocument::Indented));
}

HttpResponse makeReleaseResponse()
{
    return makeJsonResponse({{QStringLiteral("released"), true}});
}

HttpResponse makeReturnResponse(int status, const QString &message)
{
    // The flag follows from the status, so the two cannot disagree: 200 gives true, 404 or 400
    // gives false.
    const QJsonObject answer{{QStringLiteral("message"), message}, {QStringLiteral("returned"), status == 200}};
    return makeResponse(status, QStringLiteral("text/json"), QStringLiteral("Close"),
                        QJsonDocument(answer).toJson(QJsonDocument::Indented));
}

} // namespace LicenseServer
