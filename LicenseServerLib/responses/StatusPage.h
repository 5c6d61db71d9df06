#pragma once

#include "ClientRegistry.h"
#include "LicenseRecord.h"
#include "ServerInfo.h"

#include <QByteArray>
#include <QHash>

#include <nlohmann/json.hpp>

namespace LicenseServer {

class HttpConnection;
class LicenseStore;

// "just now", or the non-zero parts of "1 d, 2 h, 3 min, 4 sec" since start.
QString formatDuration(const QDateTime &start);
QString formatDuration(qint64 seconds);

nlohmann::json buildStatusData(const ServerInfo &info, const QHash<QString, ActiveClient> &clients,
                               const QHash<QString, LicenseRecord> &licenses);
// Renders the compiled-in template; every inserted value is HTML-escaped.
QByteArray renderStatusPage(const nlohmann::json &data);

bool respondWithStatusPage(HttpConnection &connection, const ServerInfo &info, const ClientRegistry &registry,
                           const LicenseStore &store, QString &errorText);

} // namespace LicenseServer
