#include "LicenseServer.h"

#include "ClientRegistry.h"
#include "Constants.h"
#include "FloatingLicenseServerThread.h"
#include "ExpiryWarnings.h"
#include "admin/AdminAccess.h"
#include "admin/AdminApi.h"
#include "cluster/RemovalMailbox.h"
#include "LicenseStore.h"
#include "Logging.h"
#include "ServerConfig.h"
#include "ServerContext.h"
#include "SeatPool.h"
#include "ServerMetrics.h"
#include "responses/RuntimeHosts.h"
#include "cluster/ClusterNode.h"
#include "usage/UsageJournal.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LicenseServer {

namespace {

// Seats of every floating license together; a count of 0 adds none, and a
// node-locked license is never served here.
qint64 seatTotal(const QHash<QString, LicenseRecord> &licenses)
{
    qint64 seats = 0;
    for (const LicenseRecord &license : licenses) {
        if (!license.isNodelocked())
            seats += license.count();
    }
    return seats;
}

QString loadingError(const QString &storeError)
{
    return QStringLiteral("Directory loading error: %1").arg(storeError);
}

// The device and inode of a path; a directory replaced under it shows as new.
QPair<quint64, quint64> identityOf(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {0, 0};
    return {status.st_dev, status.st_ino};
}

} // namespace

LicenseServer::LicenseServer(const ServerConfig &config, const QString &configFile, ServerMetrics &metrics,
                             QObject *parent)
    : QTcpServer(parent), host(config.host), port(config.port), licenseDirectory(config.licenseDirectory),
      verboseLogging(config.verboseLogging), maxConnections(config.maxConnections),
      usageDatabase(config.usageDatabase), usageRetentionDays(config.usageRetentionDays), clusterSettings(config.cluster),
      metrics(metrics), licenseStore(std::make_unique<LicenseStore>()), clientRegistry(std::make_unique<ClientRegistry>()),
      leaseLog(config.verboseLogging)
{
    info.version = productVersion;
    info.configFile = configFile;
    info.licenseDirectory = licenseDirectory;
    info.host = host;
    info.port = port;
    info.verboseLogging = verboseLogging;
    info.requestTimeoutMs = config.requestTimeoutMs;
    info.trustedProxies = config.trustedProxies;
    adminTokenFile = config.adminTokenFile;
    hideUserNames = config.hideUserNames;
    adminAllow = config.adminAllow;
    info.startTime = QDateTime::currentDateTime();
    info.runtimeHosts = findRuntimeHosts(host);
    licenseStore->setExpiredLicenses(config.refuseExpiredLicenses ? ExpiredLicenses::Refuse : ExpiredLicenses::Serve);
    expiryWatch = std::make_unique<ExpiryWatch>(config.refuseExpiredLicenses,
                                                [store = licenseStore.get()] { return store->licenses().values(); });
}

LicenseServer::~LicenseServer()
{
    removalMailbox.reset();
    close();
    stopWorkers();
    if (reloadThread.joinable())
        reloadThread.join();
    // The journal records the stop after every release.
    journal.reset();
    // Revoking the node's lease frees its cluster seats at once.
    cluster.reset();
}

void LicenseServer::stopWorkers()
{
    const auto workers = findChildren<FloatingLicenseServerThread *>(QString(), Qt::FindDirectChildrenOnly);
    if (context)
        context->stopping = true;
    if (cluster)
        cluster->beginLeaving();
    waitingWorkers.close();
    // Each worker is deleted here, before its end could queue a deletion:
    // with thousands of workers, queued deletions cost a search of the
    // event queue each when the server goes.
    for (FloatingLicenseServerThread *worker : workers) {
        disconnect(worker, &QThread::finished, nullptr, nullptr);
        worker->abortConnection();
    }
    for (FloatingLicenseServerThread *worker : workers) {
        worker->waitUntilFinished();
        delete worker;
    }
}

bool LicenseServer::start(QString &errorText)
{
    if (!QFileInfo(licenseDirectory).isDir()) {
        errorText = QStringLiteral("Directory '%1' does not exist").arg(licenseDirectory);
        return false;
    }
    if (!adminTokenFile.isEmpty()) {
        adminAccess = std::make_unique<AdminAccess>();
        if (!adminAccess->load(adminTokenFile, adminAllow, errorText))
            return false;
    }
    watchLicenseFiles();
    if (!loadLicenseDirectory(licenseDirectory, errorText))
        return false;
    reactToChanges();
    if (!listenForClients(errorText))
        return false;
    // With port 0 the system picks one; tell the port actually bound.
    info.port = serverPort();
    createSeatPool();
    context = std::make_unique<ServerContext>(*licenseStore, *seatPool, leaseEvents, *clientRegistry, metrics, info);
    context->admin = adminAccess.get();
    if (hideUserNames
        && !context->names.enable(usageDatabase.isEmpty() ? QString() : usageDatabase + QStringLiteral(".namekey"),
                                  errorText))
        return false;
    openUsageJournal();
    joinCluster();
    qDebug() << QStringLiteral("Listening on %1:%2").arg(host.toString()).arg(info.port);
    if (verboseLogging)
        qDebug() << "Verbose logging is on";
    logInfoPlain(QStringLiteral("Serving at most %1 connections at once (open files %2, threads %3)")
                     .arg(limits.ceiling)
                     .arg(limits.openFiles)
                     .arg(limits.threads < 0 ? QStringLiteral("unlimited") : QString::number(limits.threads)));
    return true;
}

bool LicenseServer::loadLicenseDirectory(const QString &directory, QString &errorText)
{
    QString storeError;
    if (!licenseStore->loadDirectory(directory, storeError)) {
        errorText = loadingError(storeError);
        return false;
    }
    logLoadSummary();
    return true;
}

void LicenseServer::logLoadSummary()
{
    const auto licenses = licenseStore->licenses();
    logInfoPlain(QStringLiteral("License directory loaded: %1 licenses, %2 seats")
                     .arg(licenses.size())
                     .arg(seatTotal(licenses)));
    journalLoad(licenses);
    if (cluster)
        cluster->publishLicenses(licenses);
    expiryWatch->check();
}

void LicenseServer::journalLoad(const QHash<QString, LicenseRecord> &licenses)
{
    if (!journal)
        return;
    UsageEvent loaded;
    loaded.kind = UsageEvent::Kind::Reload;
    loaded.atMs = UsageJournal::nowMs();
    loaded.licenses = licenses.size();
    loaded.seats = seatTotal(licenses);
    journal->record(loaded);
}

// A journal that cannot be opened yet (locked by another process, say)
// keeps its events in memory and opens in the background once it can.
void LicenseServer::openUsageJournal()
{
    if (usageDatabase.isEmpty())
        return;
    journal = std::make_unique<UsageJournal>(usageDatabase, usageRetentionDays);
    if (journal->isOpen()) {
        logInfoPlain(QStringLiteral("Usage journal: %1").arg(usageDatabase));
    } else {
        qCritical().noquote() << QStringLiteral("Usage journal: cannot open %1 (%2); serving goes on, events wait in "
                                                "memory and opening is tried again every %3 ms")
                                     .arg(usageDatabase, journal->errorText())
                                     .arg(UsageJournal::batchIntervalMs);
    }
    context->journal = journal.get();
    context->info.usageJournal = true;
    leaseEvents.subscribe(*journal);
    journalLoad(licenseStore->licenses());
}

// Seats of limited licenses come from the cluster in cluster mode, else from
// this server's own counts. Every lease event is logged, counted and listed.
void LicenseServer::createSeatPool()
{
    SlotSource *source = nullptr;
    if (clusterSettings.isOn()) {
        cluster = std::make_unique<ClusterNode>(clusterSettings, info, *licenseStore, metrics);
        source = &cluster->seatSlots();
    } else {
        localSlots = std::make_unique<LocalSlots>(*licenseStore);
        source = localSlots.get();
    }
    seatPool = std::make_unique<SeatPool>(*licenseStore, *source);
    leaseEvents.subscribe(leaseLog);
    leaseEvents.subscribe(metrics);
    leaseEvents.subscribe(*clientRegistry);
}

// Until etcd answers, limited licenses are denied; joining goes on in the background.
void LicenseServer::joinCluster()
{
    if (!cluster)
        return;
    cluster->start(licenseStore->licenses());
    context->cluster = cluster.get();
    // Another node checked the administrator's token before it forwarded a
    // removal here; whoever may write etcd rules the seats anyway.
    removalMailbox = std::make_unique<RemovalMailbox>(
        cluster->keyValues(), clusterSettings, [node = cluster.get()] { return node->leaseId(); },
        [context = context.get()](const QJsonObject &request) { endLeasesForAnotherNode(*context, request); });
    context->mailbox = removalMailbox.get();
}

void LicenseServer::reactToChanges()
{
    // The directory tells of entries created, deleted or renamed; the files
    // themselves of contents rewritten in place.
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &LicenseServer::handleDirectoryChanged);
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, &LicenseServer::scheduleReload);
    reloadTimer.setSingleShot(true);
    connect(&reloadTimer, &QTimer::timeout, this, &LicenseServer::handleLicenseDirectoryContentsChanged);
}

bool LicenseServer::listenForClients(QString &errorText)
{
    limits = currentConnectionLimits(maxConnections);
    connect(this, &QTcpServer::acceptError, this, &LicenseServer::handleAcceptError);
    limitLogTimer.setInterval(limitLogIntervalMs);
    connect(&limitLogTimer, &QTimer::timeout, this, &LicenseServer::logLimitEvents);

    // "::" means every interface, IPv4 included: listen dual-stack.
    const QHostAddress address = host == QHostAddress(QHostAddress::AnyIPv6) ? QHostAddress(QHostAddress::Any) : host;
    if (!listen(address, port)) {
        errorText = errorString();
        return false;
    }
    // Qt listens with a queue of 50: a burst of clients beyond it would stall
    // for a SYN retry. Take the system's maximum instead.
    ::listen(static_cast<int>(socketDescriptor()), SOMAXCONN);
    return true;
}

// One reload per burst of changes, a second after the burst settles. The timer
// belongs to this object, so a pending reload never runs after destruction.
void LicenseServer::scheduleReload()
{
    if (!reloadTimer.isActive())
        burstStart.start();
    if (!reloadTimer.isActive() || burstStart.elapsed() < maxReloadDeferralMs)
        reloadTimer.start(reloadDelayMs);
}

// Watches the configured directory path, its parent and every license file
// anew before they are read: a change after this point schedules another
// reload, and a file or a directory replaced by a new one is watched again.
void LicenseServer::watchLicenseFiles()
{
    if (!watcher.directories().isEmpty())
        watcher.removePaths(watcher.directories());
    if (!watcher.files().isEmpty())
        watcher.removePaths(watcher.files());
    // The parent tells when the directory is renamed, replaced or has its
    // permissions changed; a directory that cannot be read cannot be watched.
    watcher.addPath(QFileInfo(licenseDirectory).absolutePath());
    watcher.addPath(licenseDirectory);
    watchedDirectoryIdentity = identityOf(licenseDirectory);
    const QStringList files = LicenseStore::licenseFiles(licenseDirectory);
    if (!files.isEmpty())
        watcher.addPaths(files);
}

void LicenseServer::handleDirectoryChanged(const QString &path)
{
    // The parent changes for many reasons; only a license directory replaced,
    // gone, or not watched (it could not be read) calls for a reload.
    if (path != licenseDirectory && watcher.directories().contains(licenseDirectory)
        && identityOf(licenseDirectory) == watchedDirectoryIdentity) {
        return;
    }
    scheduleReload();
}

// The files are read off this thread, so that a large directory never holds
// up accepting connections; what was read is put in place back here.
void LicenseServer::handleLicenseDirectoryContentsChanged()
{
    if (reloadRunning) {
        reloadAgain = true;
        return;
    }
    qDebug() << "License directory contents changed, reloading";
    if (QFileInfo(licenseDirectory).isDir())
        watchLicenseFiles();
    if (reloadThread.joinable())
        reloadThread.join();
    reloadRunning = true;
    reloadThread = std::thread([this, directory = licenseDirectory] {
        const DirectoryContents contents = LicenseStore::readDirectory(directory);
        QMetaObject::invokeMethod(this, [this, contents] { finishReload(contents); }, Qt::QueuedConnection);
    });
}

void LicenseServer::finishReload(const DirectoryContents &contents)
{
    reloadRunning = false;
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
        break;
    case DirectoryContents::Status::Read:
        ++metrics.reloads;
        licenseStore->applyDirectory(contents);
        logLoadSummary();
        break;
    }
    if (reloadAgain) {
        reloadAgain = false;
        scheduleReload();
    }
}

void LicenseServer::incomingConnection(qintptr socketDescriptor)
{
    if (context->openConnections >= limits.ceiling) {
        refuseConnection(socketDescriptor);
        return;
    }
    ++context->openConnections;
    if (!waitingWorkers.offer(socketDescriptor) && !startWorker(socketDescriptor))
        --context->openConnections;
}

bool LicenseServer::startWorker(qintptr socketDescriptor)
{
    auto *worker = new FloatingLicenseServerThread(socketDescriptor, *context, waitingWorkers, this);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
    if (!worker->isRunning() && !worker->isFinished()) {
        // The system's thread limit: drop this connection, keep serving the rest.
        qCritical() << "Cannot start a thread for a new connection, closing it";
        ::close(static_cast<int>(socketDescriptor));
        delete worker;
        return false;
    }
    return true;
}

// Beyond the ceiling a connection is taken and closed at once: the client
// sees its connection end, as after any failure, and tries again later.
void LicenseServer::refuseConnection(qintptr socketDescriptor)
{
    ::close(static_cast<int>(socketDescriptor));
    ++metrics.connectionsRefused;
    ++refusedSinceLog;
    if (!limitLogTimer.isActive())
        logLimitEvents();
}

// Out of descriptors or memory: Qt pauses accepting; resume a little later
// instead of spinning on the same error or giving up on the listener.
void LicenseServer::handleAcceptError()
{
    ++acceptErrorsSinceLog;
    pauseAccepting();
    QTimer::singleShot(acceptPauseMs, this, &QTcpServer::resumeAccepting);
    if (!limitLogTimer.isActive())
        logLimitEvents();
}

void LicenseServer::logLimitEvents()
{
    if (refusedSinceLog == 0 && acceptErrorsSinceLog == 0) {
        limitLogTimer.stop();
        return;
    }
    if (refusedSinceLog > 0) {
        logInfoPlain(QStringLiteral("Connection limit of %1 reached: refused %2 connections")
                         .arg(limits.ceiling)
                         .arg(refusedSinceLog));
    }
    if (acceptErrorsSinceLog > 0) {
        logInfoPlain(QStringLiteral("Cannot accept connections (%1): paused %2 times for %3 ms")
                         .arg(errorString())
                         .arg(acceptErrorsSinceLog)
                         .arg(acceptPauseMs));
    }
    refusedSinceLog = 0;
    acceptErrorsSinceLog = 0;
    limitLogTimer.start();
}

} // namespace LicenseServer
