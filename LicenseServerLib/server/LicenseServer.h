#pragma once

#include "lease/LeaseEvents.h"
#include "lease/NameHasher.h"
#include "lease/ResumeTokens.h"
#include "seats/HoldOffs.h"
#include "server/ConnectionLimits.h"
#include "server/ServerConfig.h"
#include "server/ServerInfo.h"

#include <QTcpServer>

#include <atomic>
#include <memory>

namespace LicenseServer {

class AdminAccess;
class BorrowedSeats;
class ClientRegistry;
class ClusterIdentity;
class ClusterNode;
class ConnectionAcceptor;
class ConnectionWorkers;
class ExpiryWatch;
class IdleSeats;
class LicenseDirectoryWatcher;
class LicenseStore;
class LingeringSeats;
class PolicyFile;
class RemovalMailbox;
class ResumableLeases;
class SeatLender;
class SeatPool;
class ServerMetrics;
class SlotSource;
class TlsContext;
class UsageJournal;
class Routes;
struct ConnectionParts;
struct DirectoryContents;
struct LeaseRemoval;
struct ServerSummary;

// The one server object, and the place where the parts are wired together:
// the licenses and the seat pool (over the store's counts, or the cluster),
// the lease events to the log, the metrics, the journal and the client
// registry, the license directory's watcher, and the worker threads that
// accept and serve the connections.
class LicenseServer : public QTcpServer {
    Q_OBJECT
public:
    // metrics outlives the server: a restart keeps the counts.
    LicenseServer(const ServerConfig &config, const QString &configFile, ServerMetrics &metrics,
                  QObject *parent = nullptr);
    // Ends every running worker before the parts they use go away.
    ~LicenseServer() override;

    bool start(QString &errorText);
    // Reads the license directory again now; every connection and seat stays.
    void reloadLicenses();

signals:
    void error(const QString &message);

private:
    bool loadLicenses(QString &errorText);
    QString serverIdAtStart();
    void clusterIdLearned(const QString &id);
    bool listenForClients(QString &errorText);
    void createSeatPool();
    bool applyPolicy(QString &errorText);
    void openUsageJournal();
    void joinCluster();
    bool keepResumableLeases(QString &errorText);
    bool keepBorrowedSeats(QString &errorText);
    void buildRoutes();
    bool startWorkers(QString &errorText);
    LeaseRemoval leaseRemoval();
    ServerSummary statusSummary() const;
    QString publishedAddress() const;
    QString resumeStateFile() const;
    void applyLicenses(const DirectoryContents &contents);
    void licensesChanged();
    void stopWorkers();

    const ServerConfig config;
    ServerInfo info;
    ServerMetrics &metrics;
    std::unique_ptr<LicenseStore> licenseStore;
    std::unique_ptr<ClientRegistry> clientRegistry;
    std::unique_ptr<UsageJournal> journal;
    // How this node speaks to etcd over https; outlives the node.
    std::unique_ptr<TlsContext> clusterTls;
    std::unique_ptr<ClusterNode> cluster;
    // Asks etcd for the cluster's id until it answers, when it did not at start.
    std::unique_ptr<ClusterIdentity> clusterIdentity;
    // The slot source of a machine alone; in cluster mode the cluster's.
    std::unique_ptr<SlotSource> localSlots;
    std::unique_ptr<SeatPool> seatPool;
    std::unique_ptr<PolicyFile> policyFile;
    // The policy's LINGER and HARVEST rules at work.
    std::unique_ptr<LingeringSeats> lingeringSeats;
    std::unique_ptr<IdleSeats> idleSeats;
    // Lends seats until a set end: from etcd in a cluster, else from a file
    // beside the journal (borrowedSeats; none without a journal).
    std::unique_ptr<SeatLender> seatLender;
    BorrowedSeats *borrowedSeats = nullptr;
    QString noBorrowing;
    ResumeTokens resumeTokens;
    std::unique_ptr<ResumableLeases> resumableLeases;
    LeaseLog leaseLog;
    LeaseEventHub leaseEvents;
    std::unique_ptr<ExpiryWatch> expiryWatch;
    std::unique_ptr<AdminAccess> adminAccess;
    std::unique_ptr<TlsContext> tls;
    // Holders an administrator took a seat from, and for how long they wait.
    HoldOffs holdOffs;
    // hideUserNames: user and host names become keyed hashes on arrival.
    NameHasher names;
    // Set by an administrator: no new seat is granted here.
    std::atomic<bool> draining{false};
    // Set before the workers end running leases, so that they end as stopped.
    std::atomic<bool> stopping{false};
    // Connections handed to a worker and not yet closed.
    std::atomic<int> openConnections{0};
    std::atomic<int> connectionsOnThreads{0};
    // Held leases whose clients hear why the server ends them.
    std::atomic<int> leasesToTell{0};
    std::unique_ptr<RemovalMailbox> removalMailbox;
    // Built once every part exists; used by the workers.
    std::unique_ptr<Routes> routes;
    std::unique_ptr<ConnectionParts> connectionParts;
    std::unique_ptr<LicenseDirectoryWatcher> directoryWatcher;
    ConnectionLimits limits;
    std::unique_ptr<ConnectionAcceptor> acceptor;
    std::unique_ptr<ConnectionWorkers> workers;
};

} // namespace LicenseServer
