#pragma once

#include "ClientRegistry.h"
#include "LicenseRecord.h"
#include "LicenseStore.h"
#include "PolicyFile.h"
#include "ServerInfo.h"
#include "WaitingLines.h"
#include "cluster/ClusterDirectory.h"

#include <QByteArray>
#include <QHash>

#include <nlohmann/json.hpp>

#include <optional>

namespace LicenseServer {

class HttpConnection;
class LicenseStore;
struct ServerContext;

// "just now", or the non-zero parts of "1 d, 2 h, 3 min, 4 sec" since start.
std::string formatDuration(const QDateTime &start);
std::string formatDuration(qint64 seconds);

// What the page shows beyond the clients and the licenses.
struct StatusExtras {
    QHash<QString, qint32> seatsInUse;          // by license id
    QList<RejectedFile> rejectedFiles;          // at the last load
    QHash<QString, qint64> denialsPerProduct;   // since the process started
    QHash<QString, qint64> denialsPerLicense;   // the times each license was full when asked
    std::optional<ClusterView> cluster;         // none on a machine alone
    QString serverId;                           // as the last load knew it
    std::optional<PolicyStatus> policy;         // none without a policy file
    std::vector<WaitingEntry> waiting;          // by license, first in line first
};

// Everything the page shows, as plain data: taken from the running server
// in one go, without a disk or network call, then turned into JSON, then
// into the page.
struct StatusSnapshot {
    ServerInfo info;
    QHash<QString, ActiveClient> clients;
    QHash<QString, LicenseRecord> licenses;
    StatusExtras extras;
};

StatusSnapshot takeStatusSnapshot(const ServerContext &context);

// The page's cluster section: the nodes, their health, and the seats in use
// cluster-wide of the limited licenses loaded here.
nlohmann::json clusterData(const ClusterView &view, const QHash<QString, LicenseRecord> &licenses);

// The page's data; served as it is at /status.json.
nlohmann::json buildStatusData(const ServerInfo &info, const QHash<QString, ActiveClient> &clients,
                               const QHash<QString, LicenseRecord> &licenses, const StatusExtras &extras = {});
nlohmann::json buildStatusData(const StatusSnapshot &snapshot);
// Renders the compiled-in template from the same data; every inserted value
// is HTML-escaped.
QByteArray renderStatusPage(const StatusSnapshot &snapshot);

bool respondWithStatusPage(HttpConnection &connection, const StatusSnapshot &snapshot, QString &errorText);
bool respondWithStatusJson(HttpConnection &connection, const nlohmann::json &data, QString &errorText);

} // namespace LicenseServer
