#pragma once

#include "http/HttpMessages.h"
#include "licenses/LicenseRecord.h"

#include <QDateTime>

namespace LicenseServer {

// What a client of protocol 2 is told beyond what protocol 1 says: with a
// grant, the lease's id and the heartbeat time-out; with a denial, its
// reason and, when a later try may succeed, how long to wait before it.
// Left empty, the answers are protocol 1's, byte for byte.
struct GrantDetails {
    QString leaseId;
    int heartbeatTimeoutSeconds = 0;
    // A borrowed seat: its certificate and end (UTC).
    QString borrowCertificate = {};
    QDateTime borrowEnds = {};
};
struct DenialDetails {
    const char *reason = nullptr;
    int retryAfterSeconds = -1; // negative: a later try would be refused too
};

// resumeToken: given only to a client that asked for one.
HttpResponse makeAcquireGrantedResponse(const LicenseRecord &license, const QString &sessionToken,
                                        const QString &resumeToken = QString(), const GrantDetails &details = {});
HttpResponse makeAcquireDeniedResponse(const QString &reason, const QString &sessionToken,
                                       const DenialDetails &details = {});
// Protocol 2: an acquire the server cannot read, answered 400 before the close.
HttpResponse makeMalformedAcquireResponse(const QString &problem);
HttpResponse makeHeartbeatResponse();
// Protocol 2: the last answer on a lease the server ended itself, reason
// naming why ("admin_removed", "server_stopped", …), before the close.
HttpResponse makeLeaseEndedResponse(const char *reason, const QString &message);
HttpResponse makeReleaseResponse();
// The answer to a borrowed seat's return: 200 when it went back, else 404
// (or 400 for a request that names no certificate) with why.
HttpResponse makeReturnResponse(int status, const QString &message);

} // namespace LicenseServer
