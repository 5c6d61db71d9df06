#pragma once

#include "ConnectionLimits.h"
#include "LeaseEvents.h"
#include "ResumeTokens.h"
#include "ServerConfig.h"
#include "ServerInfo.h"

#include <QTcpServer>

#include <memory>

namespace LicenseServer {

class AdminAccess;
class ClientRegistry;
class ClusterIdentity;
class ClusterNode;
class ConnectionAcceptor;
class ConnectionWorkers;
class ExpiryWatch;
class LicenseDirectoryWatcher;
class LicenseStore;
class PolicyFile;
class RemovalMailbox;
class ResumableLeases;
class SeatPool;
class ServerMetrics;
class SlotSource;
class TlsContext;
class UsageJournal;
struct DirectoryContents;
struct ServerContext;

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
    bool startWorkers(QString &errorText);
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
    ResumeTokens resumeTokens;
    std::unique_ptr<ResumableLeases> resumableLeases;
    LeaseLog leaseLog;
    LeaseEventHub leaseEvents;
    std::unique_ptr<ExpiryWatch> expiryWatch;
    std::unique_ptr<AdminAccess> adminAccess;
    std::unique_ptr<TlsContext> tls;
    // Shared with the workers; built once listening, when info is complete.
    std::unique_ptr<ServerContext> context;
    // Uses the context: declared after it, so that it stops first.
    std::unique_ptr<RemovalMailbox> removalMailbox;
    std::unique_ptr<LicenseDirectoryWatcher> directoryWatcher;
    ConnectionLimits limits;
    std::unique_ptr<ConnectionAcceptor> acceptor;
    std::unique_ptr<ConnectionWorkers> workers;
};

} // namespace LicenseServer
