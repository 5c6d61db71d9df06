#pragma once

#include "http/HttpMessages.h"
#include "licenses/LicenseRecord.h"

namespace LicenseServer {

// resumeToken: given only to a client that asked for one.
HttpResponse makeAcquireGrantedResponse(const LicenseRecord &license, const QString &sessionToken,
                                        const QString &resumeToken = QString());
HttpResponse makeAcquireDeniedResponse(const QString &reason, const QString &sessionToken);
HttpResponse makeHeartbeatResponse();
HttpResponse makeReleaseResponse();

} // namespace LicenseServer
