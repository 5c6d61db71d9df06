#pragma once

#include "ConnectionLimits.h"
#include "ConnectionQueue.h"
#include "LeaseEvents.h"
#include "LicenseRecord.h"
#include "ServerConfig.h"
#include "ServerInfo.h"

#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QTcpServer>
#include <QTimer>

#include <memory>
#include <thread>

namespace LicenseServer {

class AdminAccess;
class ClientRegistry;
class ClusterNode;
class RemovalMailbox;
class ExpiryWatch;
class UsageJournal;
class LicenseStore;
class SeatPool;
class ServerMetrics;
class SlotSource;
struct DirectoryContents;
struct ServerContext;

// The one server object: owns the seat pool and the client registry, wires
// the lease events to the log, the metrics, the journal and the registry, watches
// and reloads the license directory, and serves each accepted connection on a
// worker thread of its own, up to the connection ceiling.
class LicenseServer : public QTcpServer {
    Q_OBJECT
public:
    static constexpr int reloadDelayMs = 1000;
    // A directory that never stops changing is still reloaded this often.
    static constexpr int maxReloadDeferralMs = 5000;
    // Refusals and accept errors are logged at most this often.
    static constexpr int limitLogIntervalMs = 60000;
    // After an accept error (out of descriptors or memory) accepting pauses this long.
    static constexpr int acceptPauseMs = 1000;

    // metrics outlives the server: a restart keeps the counts.
    LicenseServer(const ServerConfig &config, const QString &configFile, ServerMetrics &metrics,
                  QObject *parent = nullptr);
    // Ends every running worker before the store and the registry go away.
    ~LicenseServer() override;

    bool start(QString &errorText);
    bool loadLicenseDirectory(const QString &directory, QString &errorText);

signals:
    void error(const QString &message);

public slots:
    void handleLicenseDirectoryContentsChanged();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void stopWorkers();
    void reactToChanges();
    bool listenForClients(QString &errorText);
    void scheduleReload();
    void watchLicenseFiles();
    void handleDirectoryChanged(const QString &path);
    void finishReload(const DirectoryContents &contents);
    void logLoadSummary();
    void openUsageJournal();
    void createSeatPool();
    void joinCluster();
    void journalLoad(const QHash<QString, LicenseRecord> &licenses);
    bool startWorker(qintptr socketDescriptor);
    void refuseConnection(qintptr socketDescriptor);
    void handleAcceptError();
    void logLimitEvents();

    QHostAddress host;
    quint16 port;
    QString licenseDirectory;
    bool verboseLogging;
    int maxConnections;
    QString usageDatabase;
    int usageRetentionDays;
    ClusterSettings clusterSettings;
    QString adminTokenFile;
    bool hideUserNames;
    QList<QPair<QHostAddress, int>> adminAllow;
    ServerInfo info;
    ServerMetrics &metrics;
    std::unique_ptr<LicenseStore> licenseStore;
    std::unique_ptr<ClientRegistry> clientRegistry;
    std::unique_ptr<UsageJournal> journal;
    std::unique_ptr<ClusterNode> cluster;
    // The slot source of a machine alone; in cluster mode the cluster node.
    std::unique_ptr<SlotSource> localSlots;
    std::unique_ptr<SeatPool> seatPool;
    LeaseLog leaseLog;
    LeaseEventHub leaseEvents;
    std::unique_ptr<ExpiryWatch> expiryWatch;
    std::unique_ptr<AdminAccess> adminAccess;
    // Shared with the workers; built once listening, when info is complete.
    std::unique_ptr<ServerContext> context;
    // Uses the context: declared after it, so that it stops first.
    std::unique_ptr<RemovalMailbox> removalMailbox;
    QFileSystemWatcher watcher;

    // The license directory as last watched (device, inode): a parent change
    // that swaps it shows as a new identity.
    QPair<quint64, quint64> watchedDirectoryIdentity;
    QTimer reloadTimer;
    QElapsedTimer burstStart;
    // Files are read on a thread of their own, one reload at a time; changes
    // meanwhile give one more reload after it.
    std::thread reloadThread;
    bool reloadRunning = false;
    bool reloadAgain = false;

    ConnectionLimits limits;
    // Workers whose connection has ended wait here for the next one.
    ConnectionQueue waitingWorkers;
    int refusedSinceLog = 0;
    int acceptErrorsSinceLog = 0;
    QTimer limitLogTimer;
};

} // namespace LicenseServer
