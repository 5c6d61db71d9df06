#include "server/LicenseServer.h"

#include "admin/AdminAccess.h"
#include "admin/AdminApi.h"
#include "base/Constants.h"
#include "base/Logging.h"
#include "base/SecretKeyFile.h"
#include "cluster/ClusterIdentity.h"
#include "cluster/ClusterLending.h"
#include "cluster/ClusterNode.h"
#include "cluster/RemovalMailbox.h"
#include "http/TlsStream.h"
#include "lease/BorrowedSeats.h"
#include "lease/ClientRegistry.h"
#include "lease/IdleSeats.h"
#include "lease/LingeringSeats.h"
#include "lease/ResumableLeases.h"
#include "licenses/ExpiryWarnings.h"
#include "licenses/LicenseDirectoryWatcher.h"
#include "licenses/LicenseSignature.h"
#include "licenses/LicenseStore.h"
#include "monitoring/ServerMetrics.h"
#include "seats/PolicyFile.h"
#include "seats/SeatPool.h"
#include "server/ConnectionAcceptor.h"
#include "server/ConnectionWorker.h"
#include "server/ConnectionWorkers.h"
#include "server/Routes.h"
#include "server/RuntimeHosts.h"
#include "usage/JournalRows.h"
#include "usage/UsageJournal.h"

#include <QDebug>
#include <QFileInfo>

#include <sys/socket.h>

namespace LicenseServer {

namespace {

QString loadingError(const QString &storeError)
{
    return QStringLiteral("Directory loading error: %1").arg(storeError);
}

} // namespace

LicenseServer::LicenseServer(const ServerConfig &config, const QString &configFile, ServerMetrics &metrics,
                             QObject *parent)
    : QTcpServer(parent), config(config), metrics(metrics), licenseStore(std::make_unique<LicenseStore>()),
      clientRegistry(std::make_unique<ClientRegistry>()), leaseLog(config.verboseLogging)
{
    info.version = productVersion;
    info.configFile = configFile;
    info.port = config.port;
    info.startTime = QDateTime::currentDateTime();
    info.runtimeHosts = findRuntimeHosts(config.host);
    licenseStore->setExpiredLicenses(config.refuseExpiredLicenses ? ExpiredLicenses::Refuse : ExpiredLicenses::Serve);
    expiryWatch = std::make_unique<ExpiryWatch>(config.refuseExpiredLicenses,
                                                [store = licenseStore.get()] { return store->licenses().values(); });
}

LicenseServer::~LicenseServer()
{
    // While every thread is still alive: joining the sweeper once thousands
    // of lease threads are exiting waits on the kernel's teardown of theirs.
    if (resumableLeases)
        resumableLeases->stopSweeping();
    // Borrowed seats stay written down for the next start.
    if (borrowedSeats)
        borrowedSeats->stop();
    removalMailbox.reset();
    stopWorkers();
    close();
    // The seats kept for their holders go back, logged, and are saved for the next start.
    if (resumableLeases)
        resumableLeases->stop(resumeStateFile());
    if (lingeringSeats)
        lingeringSeats->stop();
    // Its background work tells lease events: it ends before they go.
    borrowedSeats = nullptr;
    seatLender.reset();
    directoryWatcher.reset();
    // The journal records the stop after every release.
    journal.reset();
    // Revoking the node's lease frees its cluster seats at once.
    cluster.reset();
}

bool LicenseServer::start(QString &errorText)
{
    if (!QFileInfo(config.licenseDirectory).isDir()) {
        errorText = QStringLiteral("Directory '%1' does not exist").arg(config.licenseDirectory);
        return false;
    }
    if (!config.adminTokenFile.isEmpty()) {
        adminAccess = std::make_unique<AdminAccess>();
        if (!adminAccess->load(config.adminTokenFile, config.adminAllow, errorText))
            return false;
    }
    if (!config.tlsCertificate.isEmpty()) {
        tls = TlsContext::load(config.tlsCertificate, config.tlsKey, config.tlsClientCA, errorText);
        if (!tls)
            return false;
    }
    if (config.cluster.usesTls()) {
        clusterTls = TlsContext::loadClient(config.cluster.caFile, config.cluster.certificateFile,
                                            config.cluster.keyFile, errorText);
        if (!clusterTls) {
            errorText = QStringLiteral("etcd over TLS: %1").arg(errorText);
            return false;
        }
    }
    if (!loadLicenses(errorText) || !listenForClients(errorText))
        return false;
    // With port 0 the system picks one; tell the port actually bound.
    info.port = serverPort();
    createSeatPool();
    if (!applyPolicy(errorText))
        return false;
    const QString nameKey = config.usageDatabase.isEmpty() ? QString() : config.usageDatabase + QStringLiteral(".namekey");
    if (config.hideUserNames && !names.enable(nameKey, errorText))
        return false;
    openUsageJournal();
    if (!keepResumableLeases(errorText) || !keepBorrowedSeats(errorText))
        return false;
    joinCluster();
    buildRoutes();
    if (!startWorkers(errorText))
        return false;
    qDebug() << QStringLiteral("Listening on %1:%2").arg(config.host.toString()).arg(info.port);
    if (config.verboseLogging)
        qDebug() << "Verbose logging is on";
    logInfoPlain(QStringLiteral("Serving at most %1 connections at once (open files %2, threads %3)")
                     .arg(limits.ceiling)
                     .arg(limits.openFiles)
                     .arg(limits.threads < 0 ? QStringLiteral("unlimited") : QString::number(limits.threads)));
    if (limits.threadCeiling < limits.ceiling)
        logInfoPlain(QStringLiteral("Reading at most %1 of them at once: held leases and waiting clients need no "
                                    "thread")
                         .arg(limits.threadCeiling));
    return true;
}

// The first reading, on this thread: a server without its directory does
// not start. Later readings come from the watcher.
bool LicenseServer::loadLicenses(QString &errorText)
{
    LicenseTrust trust;
    if (!loadLicenseTrust(config.licensePublicKeys, serverIdAtStart(), trust, errorText))
        return false;
    info.licenseKeyIds = trust.keyIds();
    if (trust.checksSignatures())
        logInfoPlain(QStringLiteral("License files must be signed with one of these keys: %1")
                         .arg(info.licenseKeyIds.join(QStringLiteral(", "))));
    directoryWatcher = std::make_unique<LicenseDirectoryWatcher>(config.licenseDirectory, trust);
    directoryWatcher->start();
    QString storeError;
    if (!licenseStore->loadDirectory(config.licenseDirectory, trust, storeError)) {
        errorText = loadingError(storeError);
        return false;
    }
    licensesChanged();
    connect(directoryWatcher.get(), &LicenseDirectoryWatcher::contentsRead, this, &LicenseServer::applyLicenses);
    return true;
}

void LicenseServer::reloadLicenses()
{
    qDebug() << "Reloading the license directory";
    if (directoryWatcher)
        directoryWatcher->readNow();
    if (policyFile)
        policyFile->readNow();
}

// License files bound to servers name this server's own id, or in cluster
// mode the cluster's, so that one file serves every node. When etcd does not
// answer at start, bound files wait for the id and load once it is known.
QString LicenseServer::serverIdAtStart()
{
    if (!config.cluster.isOn() || !config.serverId.isEmpty())
        return serverIdentity(config.serverId);
    clusterIdentity = std::make_unique<ClusterIdentity>(config.cluster, clusterTls.get());
    QString id;
    const KvStatus status = clusterIdentity->readNow(id);
    if (status.ok()) {
        logInfoPlain(QStringLiteral("Cluster: license files bound to servers name this cluster as '%1'").arg(id));
        clusterIdentity.reset();
        return id;
    }
    qWarning().noquote() << QStringLiteral("Cluster: the cluster's id is not known yet (%1); license files bound to "
                                           "servers load once etcd answers")
                                .arg(status.errorText);
    clusterIdentity->keepAsking([this](const QString &learned) {
        QMetaObject::invokeMethod(this, [this, learned] { clusterIdLearned(learned); }, Qt::QueuedConnection);
    });
    return QString();
}

void LicenseServer::clusterIdLearned(const QString &id)
{
    logInfoPlain(QStringLiteral("Cluster: license files bound to servers name this cluster as '%1'; reading them again")
                     .arg(id));
    LicenseTrust trust = directoryWatcher->trust();
    trust.setServerId(id);
    directoryWatcher->setTrust(trust);
    directoryWatcher->readNow();
}

void LicenseServer::applyLicenses(const DirectoryContents &contents)
{
    switch (contents.status) {
    case DirectoryContents::Status::Missing:
        ++metrics.reloadFailures;
        emit error(QStringLiteral("Error while reload license directory: %1").arg(loadingError(contents.errorText)));
        return;
    case DirectoryContents::Status::Unreadable:
        ++metrics.reloadFailures;
        logInfoPlain(QStringLiteral("%1; keeping the %2 licenses loaded")
                         .arg(contents.errorText)
                         .arg(licenseStore->licenses().size()));
        return;
    case DirectoryContents::Status::Read:
        ++metrics.reloads;
        licenseStore->applyDirectory(contents);
        licensesChanged();
        // Seats may have come with the new files.
        seatPool->wakeWaiters();
        return;
    }
}

void LicenseServer::licensesChanged()
{
    const auto licenses = licenseStore->licenses();
    logInfoPlain(QStringLiteral("License directory loaded: %1 licenses, %2 seats")
                     .arg(licenses.size())
                     .arg(floatingSeats(licenses)));
    if (journal)
        journal->recordLoad(licenses.size(), floatingSeats(licenses));
    if (cluster)
        cluster->publishLicenses(licenses);
    expiryWatch->check();
}

bool LicenseServer::listenForClients(QString &errorText)
{
    limits = currentConnectionLimits(config.maxConnections);
    // "::" means every interface, IPv4 included: listen dual-stack.
    const QHostAddress address =
        config.host == QHostAddress(QHostAddress::AnyIPv6) ? QHostAddress(QHostAddress::Any) : config.host;
    if (!listen(address, config.port)) {
        errorText = errorString();
        return false;
    }
    // Qt listens with a queue of 50: a burst of clients beyond it would stall
    // for a SYN retry. Take the system's maximum instead.
    ::listen(static_cast<int>(socketDescriptor()), SOMAXCONN);
    return true;
}

// Seats of limited licenses come from the cluster in cluster mode, else from
// this server's own counts. Every lease event is logged, counted and listed.
void LicenseServer::createSeatPool()
{
    SlotSource *source = nullptr;
    if (config.cluster.isOn()) {
        cluster = std::make_unique<ClusterNode>(config.cluster, NodeFacts{publishedAddress(), info.version, info.startTime},
                                                *licenseStore, metrics, clusterTls.get());
        source = &cluster->seatSlots();
    } else {
        localSlots = std::make_unique<LocalSlots>(*licenseStore);
        source = localSlots.get();
    }
    seatPool = std::make_unique<SeatPool>(*licenseStore, *source);
    lingeringSeats = std::make_unique<LingeringSeats>(*seatPool, leaseEvents);
    idleSeats = std::make_unique<IdleSeats>(*seatPool);
    leaseEvents.subscribe(leaseLog);
    leaseEvents.subscribe(metrics);
    leaseEvents.subscribe(*clientRegistry);
    leaseEvents.subscribe(*idleSeats);
}

// Read at every (re)start, and again whenever the file changes; a file that
// does not read stops the start.
bool LicenseServer::applyPolicy(QString &errorText)
{
    if (config.policyFile.isEmpty())
        return true;
    // Each node reads its own file; the cluster's page warns when they differ.
    policyFile = std::make_unique<PolicyFile>(config.policyFile, *seatPool, [node = cluster.get()](const QString &digest) {
        if (node)
            node->publishPolicy(digest);
    });
    if (!policyFile->load(errorText))
        return false;
    policyFile->watch();
    return true;
}

void LicenseServer::openUsageJournal()
{
    if (config.usageDatabase.isEmpty())
        return;
    journal = UsageJournal::open(config.usageDatabase, config.usageRetentionDays);
    if (const int removed = MergedJournal::removeLeftovers(config.usageDatabase))
        logInfoPlain(QStringLiteral("Usage journal: removed %1 report files a stopped run left beside it").arg(removed));
    leaseEvents.subscribe(*journal);
    const auto licenses = licenseStore->licenses();
    journal->recordLoad(licenses.size(), floatingSeats(licenses));
}

// Until etcd answers, limited licenses are denied; joining goes on in the background.
void LicenseServer::joinCluster()
{
    if (!cluster)
        return;
    // One line across the nodes; a seat freed on another node reaches the
    // first waiters here with the next reading of the cluster.
    seatPool->setSharedLine(&cluster->line());
    cluster->shareResumeKey(resumeTokens);
    cluster->start(licenseStore->licenses(), [pool = seatPool.get()] { pool->wakeFirstWaiters(); });
    // Another node checked the administrator's token before it forwarded a
    // removal here; whoever may write etcd rules the seats anyway.
    removalMailbox = std::make_unique<RemovalMailbox>(
        cluster->keyValues(), config.cluster, [node = cluster.get()] { return node->leaseId(); },
        [removal = leaseRemoval()](const QJsonObject &request) { endLeasesForAnotherNode(removal, request); });
}

// Tokens are signed with a key every server that may resume the seat knows:
// the cluster's, kept in etcd; a machine's own, kept beside the journal; or,
// without a journal, one of this process alone. The seats out at the last
// stop wait for their holders before the first connection is served.
bool LicenseServer::keepResumableLeases(QString &errorText)
{
    if (!cluster) {
        QByteArray key = newSecretKey();
        if (!config.usageDatabase.isEmpty()
            && !loadOrCreateSecretKey(config.usageDatabase + QStringLiteral(".resumekey"), QStringLiteral("resume key"),
                                      key, errorText))
            return false;
        resumeTokens.setKey(key);
    }
    resumableLeases = std::make_unique<ResumableLeases>(*seatPool, *licenseStore, leaseEvents, resumeTokens,
                                                        config.resumeWindowSeconds);
    resumableLeases->restore(resumeStateFile());
    return true;
}

// Seats lent until a set end must outlive a restart: in a cluster they are
// keys in etcd, signed with the cluster's key; on a machine alone they are
// written beside the journal, and signed with a key kept there.
bool LicenseServer::keepBorrowedSeats(QString &errorText)
{
    if (cluster) {
        seatLender = std::make_unique<ClusterLending>(*seatPool, cluster->seatSlots(), cluster->keyValues(), leaseEvents,
                                                      cluster->prefix());
        return true;
    }
    if (config.usageDatabase.isEmpty()) {
        noBorrowing = QStringLiteral("This license server lends no seats: it keeps no usage journal to remember them "
                                     "across restarts.");
        return true;
    }
    const QString keyFile = config.usageDatabase + QStringLiteral(".borrowkey");
    std::unique_ptr<PrivateKey> key =
        QFileInfo::exists(keyFile) ? PrivateKey::read(keyFile, errorText) : PrivateKey::generate(errorText);
    if (!key || (!QFileInfo::exists(keyFile) && !key->write(keyFile, errorText))) {
        errorText = QStringLiteral("borrow key %1: %2").arg(keyFile, errorText);
        return false;
    }
    auto borrowed = std::make_unique<BorrowedSeats>(*seatPool, *licenseStore, leaseEvents, std::move(key),
                                                    config.usageDatabase + QStringLiteral(".borrowed"));
    borrowed->restore();
    borrowedSeats = borrowed.get();
    seatLender = std::move(borrowed);
    return true;
}

// A machine alone with a journal; a cluster's seats live in etcd.
QString LicenseServer::resumeStateFile() const
{
    return cluster || config.usageDatabase.isEmpty() ? QString() : config.usageDatabase + QStringLiteral(".leases");
}

// Each route gets the parts it answers from, and nothing else.
void LicenseServer::buildRoutes()
{
    LeaseParts lease{*seatPool,
                     leaseEvents,
                     holdOffs,
                     names,
                     draining,
                     stopping,
                     config.maxQueueWaitSeconds,
                     config.maxQueueLength,
                     resumableLeases.get(),
                     &leasesToTell,
                     lingeringSeats.get(),
                     seatLender.get(),
                     noBorrowing};
    StatusSources status{statusSummary(),     *licenseStore, *seatPool, *clientRegistry, metrics,
                         policyFile.get(), cluster.get()};
    MetricsSources metricsSources{info.version, *licenseStore, *seatPool, *clientRegistry, metrics, openConnections};
    if (journal)
        metricsSources.families.push_back(journal.get());
    if (cluster)
        metricsSources.families.push_back(cluster.get());
    std::unique_ptr<AdminParts> admin;
    if (adminAccess)
        admin.reset(new AdminParts{*adminAccess, leaseRemoval(), draining, names, cluster.get(), removalMailbox.get()});
    routes = std::make_unique<Routes>(RouteParts{std::move(lease), std::move(status), std::move(metricsSources),
                                                 std::move(admin), journal ? journal->path() : QString(),
                                                 config.statusAllow,
                                                 config.cluster.isOn() ? config.cluster.nodeName : QString(),
                                                 config.workingHours});
    connectionParts.reset(new ConnectionParts{*routes, metrics, openConnections, connectionsOnThreads,
                                              config.requestTimeoutMs,
                                              config.trustedProxies, tls.get(), &leasesToTell});
}

LeaseRemoval LicenseServer::leaseRemoval()
{
    return {*clientRegistry, holdOffs, resumableLeases.get(), journal.get()};
}

ServerSummary LicenseServer::statusSummary() const
{
    return {info.version,      info.configFile, config.licenseDirectory, config.host,         info.port,
            info.runtimeHosts, info.startTime,  journal != nullptr,      info.licenseKeyIds};
}

// Where clients reach this node: the listening address, or for an
// any-address the first address the machine has.
QString LicenseServer::publishedAddress() const
{
    const QHostAddress &configured = config.host;
    const bool any = configured == QHostAddress::AnyIPv4 || configured == QHostAddress::AnyIPv6
        || configured == QHostAddress::Any;
    const QHostAddress host = any && !info.runtimeHosts.isEmpty() ? info.runtimeHosts.first() : configured;
    return host.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]:%2").arg(host.toString()).arg(info.port)
                                                            : QStringLiteral("%1:%2").arg(host.toString()).arg(info.port);
}

// The workers accept the connections themselves; the listener's own
// notifier stays off.
bool LicenseServer::startWorkers(QString &errorText)
{
    pauseAccepting();
    acceptor = std::make_unique<ConnectionAcceptor>(static_cast<int>(socketDescriptor()), limits.ceiling,
                                                    limits.threadCeiling,
                                                    ConnectionAcceptor::Counters{openConnections, connectionsOnThreads,
                                                                                 metrics.connectionsRefused},
                                                    ConnectionWorker::idleTimeoutMs);
    workers = std::make_unique<ConnectionWorkers>(*connectionParts, *acceptor);
    return workers->start(errorText);
}

void LicenseServer::stopWorkers()
{
    stopping = true;
    if (cluster)
        cluster->beginLeaving();
    if (workers)
        workers->stop();
}

} // namespace LicenseServer
