#pragma once

#include "ClientRegistry.h"
#include "LicenseRecord.h"
#include "LicenseStore.h"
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

// What the page shows beyond the clients and the licenses.
struct StatusExtras {
    QHash<QString, qint32> seatsInUse;          // by license id
    QList<RejectedFile> rejectedFiles;          // at the last load
    QHash<QString, qint64> denialsPerProduct;   // since the process started
};

// The page's data; served as it is at /status.json.
nlohmann::json buildStatusData(const ServerInfo &info, const QHash<QString, ActiveClient> &clients,
                               const QHash<QString, LicenseRecord> &licenses, const StatusExtras &extras = {});
// The same, from the running server's registry, store and counters.
nlohmann::json collectStatusData(const ServerInfo &info, const ClientRegistry &registry, const LicenseStore &store);
// Renders the compiled-in template; every inserted value is HTML-escaped.
QByteArray renderStatusPage(const nlohmann::json &data);

bool respondWithStatusPage(HttpConnection &connection, const ServerInfo &info, const ClientRegistry &registry,
                           const LicenseStore &store, QString &errorText);
bool respondWithStatusJson(HttpConnection &connection, const ServerInfo &info, const ClientRegistry &registry,
                           const LicenseStore &store, QString &errorText);

} // namespace LicenseServer
