#include "LicenseServer.h"

#include "ClientRegistry.h"
#include "Constants.h"
#include "FloatingLicenseServerThread.h"
#include "LicenseStore.h"
#include "Logging.h"
#include "ServerContext.h"
#include "responses/RuntimeHosts.h"

#include <QDebug>
#include <QFileInfo>
#include <QTimer>

#include <unistd.h>

namespace LicenseServer {

LicenseServer::LicenseServer(const QHostAddress &host, quint16 port, const QString &licenseDirectory,
                             const QString &configFile, bool verboseLogging, QObject *parent)
    : QTcpServer(parent), host(host), port(port), licenseDirectory(licenseDirectory),
      verboseLogging(verboseLogging), licenseStore(std::make_unique<LicenseStore>()),
      clientRegistry(std::make_unique<ClientRegistry>())
{
    info.version = productVersion;
    info.configFile = configFile;
    info.licenseDirectory = licenseDirectory;
    info.host = host;
    info.port = port;
    info.verboseLogging = verboseLogging;
    info.startTime = QDateTime::currentDateTime();
    info.runtimeHosts = findRuntimeHosts(host);
}

LicenseServer::~LicenseServer()
{
    close();
    stopWorkers();
}

void LicenseServer::stopWorkers()
{
    const auto workers = findChildren<FloatingLicenseServerThread *>(QString(), Qt::FindDirectChildrenOnly);
    if (context)
        context->stopping = true;
    for (FloatingLicenseServerThread *worker : workers)
        worker->abortConnection();
    for (FloatingLicenseServerThread *worker : workers)
        worker->waitUntilFinished();
}

bool LicenseServer::start(QString &errorText)
{
    if (!QFileInfo(licenseDirectory).isDir()) {
        errorText = QStringLiteral("Directory '%1' does not exist").arg(licenseDirectory);
        return false;
    }
    watchLicenseFiles();
    if (!loadLicenseDirectory(licenseDirectory, errorText))
        return false;

    // The directory tells of entries created, deleted or renamed; the files
    // themselves of contents rewritten in place.
    watcher.addPath(licenseDirectory);
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &LicenseServer::scheduleReload);
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, &LicenseServer::scheduleReload);
    reloadTimer.setSingleShot(true);
    connect(&reloadTimer, &QTimer::timeout, this, &LicenseServer::handleLicenseDirectoryContentsChanged);

    // "::" means every interface, IPv4 included: listen dual-stack.
    const QHostAddress listenAddress = host == QHostAddress(QHostAddress::AnyIPv6) ? QHostAddress(QHostAddress::Any) : host;
    if (!listen(listenAddress, port)) {
        errorText = errorString();
        return false;
    }
    // With port 0 the system picks one; tell the port actually bound.
    info.port = serverPort();
    context.reset(new ServerContext{*licenseStore, *clientRegistry, info});
    qDebug() << QStringLiteral("Listening on %1:%2").arg(host.toString()).arg(info.port);
    if (verboseLogging)
        qDebug() << "Verbose logging is on";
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

// Watches every license file anew before it is read: a change after this point
// schedules another reload, and a file replaced by a new one is watched again.
void LicenseServer::watchLicenseFiles()
{
    if (!watcher.files().isEmpty())
        watcher.removePaths(watcher.files());
    const QStringList files = LicenseStore::licenseFiles(licenseDirectory);
    if (!files.isEmpty())
        watcher.addPaths(files);
}

bool LicenseServer::loadLicenseDirectory(const QString &directory, QString &errorText)
{
    QString storeError;
    if (!licenseStore->loadDirectory(directory, storeError)) {
        errorText = QStringLiteral("Directory loading error: %1").arg(storeError);
        return false;
    }
    const auto licenses = licenseStore->licenses();
    qint64 seats = 0;
    for (const LicenseRecord &license : licenses)
        seats += license.count();
    logInfoPlain(QStringLiteral("License directory loaded: %1 licenses, %2 seats").arg(licenses.size()).arg(seats));
    return true;
}

void LicenseServer::handleLicenseDirectoryContentsChanged()
{
    qDebug() << "License directory contents changed, reloading";
    watchLicenseFiles();
    QString errorText;
    if (!loadLicenseDirectory(licenseDirectory, errorText))
        emit error(QStringLiteral("Error while reload license directory: %1").arg(errorText));
}

void LicenseServer::incomingConnection(qintptr socketDescriptor)
{
    auto *worker = new FloatingLicenseServerThread(socketDescriptor, *context, this);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
    if (!worker->isRunning() && !worker->isFinished()) {
        // The system's thread limit: drop this connection, keep serving the rest.
        qCritical() << "Cannot start a thread for a new connection, closing it";
        ::close(static_cast<int>(socketDescriptor));
        delete worker;
    }
}

} // namespace LicenseServer
