#pragma once

#include "cluster/ClusterDirectory.h"
#include "lease/ClientRegistry.h"
#include "licenses/LicenseRecord.h"
#include "licenses/LicenseStore.h"
#include "seats/PolicyFile.h"
#include "seats/WaitingLines.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace LicenseServer {

class ClusterNode;
class HttpConnection;
class LicenseStore;
class PolicyFile;
class SeatPool;
class ServerMetrics;

// What the page says of the server itself.
struct ServerSummary {
    QString version;
    QString configFile;
    QString licenseDirectory;
    QHostAddress host;
    quint16 port = 0;
    QList<QHostAddress> runtimeHosts;
    QDateTime startTime;
    bool usageJournal = false;
    // The keys license files must be signed with; none: unsigned files load.
    QStringList licenseKeyIds;
};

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
    ServerSummary server;
    QHash<QString, ActiveClient> clients;
    QHash<QString, LicenseRecord> licenses;
    StatusExtras extras;
};

// Where the page's data comes from; policyFile and cluster are null when
// there is none.
struct StatusSources {
    ServerSummary server;
    const LicenseStore &store;
    const SeatPool &pool;
    const ClientRegistry &registry;
    const ServerMetrics &metrics;
    const PolicyFile *policyFile = nullptr;
    const ClusterNode *cluster = nullptr;
};

StatusSnapshot takeStatusSnapshot(const StatusSources &sources);

// The page's cluster section: the nodes, their health, and the seats in use
// cluster-wide of the limited licenses loaded here.
nlohmann::json clusterData(const ClusterView &view, const QHash<QString, LicenseRecord> &licenses);

// The page's data; served as it is at /status.json.
nlohmann::json buildStatusData(const ServerSummary &server, const QHash<QString, ActiveClient> &clients,
                               const QHash<QString, LicenseRecord> &licenses, const StatusExtras &extras = {});
nlohmann::json buildStatusData(const StatusSnapshot &snapshot);
// Renders the compiled-in template from the same data; every inserted value
// is HTML-escaped.
QByteArray renderStatusPage(const StatusSnapshot &snapshot);

bool respondWithStatusPage(HttpConnection &connection, const StatusSnapshot &snapshot, QString &errorText);
bool respondWithStatusJson(HttpConnection &connection, const nlohmann::json &data, QString &errorText);

} // namespace LicenseServer
