/*
 * Declares builders for the answers to acquire and heartbeat requests; they return the response
 * and send nothing.
 */
#pragma once

#include "LicenseRecord.h"
#include "http/HttpMessages.h"

namespace LicenseServer {

HttpResponse makeAcquireGrantedResponse(const LicenseRecord &license, const QString &sessionToken);
HttpResponse makeAcquireDeniedResponse(const QString &reason, const QString &sessionToken);
HttpResponse makeHeartbeatResponse();

} // namespace LicenseServer
