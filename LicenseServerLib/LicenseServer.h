#pragma once

#include "ServerInfo.h"

#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QTcpServer>
#include <QTimer>

#include <memory>

namespace LicenseServer {

class ClientRegistry;
class LicenseStore;
struct ServerContext;

// The one server object: owns the seat pool and the client registry, watches
// and reloads the license directory, and serves each accepted connection on a
// worker thread of its own.
class LicenseServer : public QTcpServer {
    Q_OBJECT
public:
    static constexpr int reloadDelayMs = 1000;
    // A directory that never stops changing is still reloaded this often.
    static constexpr int maxReloadDeferralMs = 5000;

    LicenseServer(const QHostAddress &host, quint16 port, const QString &licenseDirectory,
                  const QString &configFile, bool verboseLogging, QObject *parent = nullptr);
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
    void scheduleReload();
    void watchLicenseFiles();

    QHostAddress host;
    quint16 port;
    QString licenseDirectory;
    bool verboseLogging;
    ServerInfo info;
    std::unique_ptr<LicenseStore> licenseStore;
    std::unique_ptr<ClientRegistry> clientRegistry;
    // Shared with the workers; built once listening, when info is complete.
    std::unique_ptr<ServerContext> context;
    QFileSystemWatcher watcher;
    QTimer reloadTimer;
    QElapsedTimer burstStart;
};

} // namespace LicenseServer
