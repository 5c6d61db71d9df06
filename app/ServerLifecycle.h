#pragma once

#include "monitoring/ServerMetrics.h"
#include "server/ServerConfig.h"

#include <QObject>
#include <QString>

#include <memory>

namespace LicenseServer {
class LicenseServer;
}

// Owns the one running server: starts it, rebuilds it from a fresh reading of
// the configuration file on restart, and destroys it on stop.
class ServerLifecycle : public QObject {
    Q_OBJECT
public:
    explicit ServerLifecycle(const QString &configFile, QObject *parent = nullptr);
    ~ServerLifecycle() override;

    // Logs the reason and returns false when the server cannot start.
    bool startServer(const LicenseServer::ServerConfig &config);

public slots:
    void restartServer();
    // Reads the license directory again now; every connection and seat stays.
    void reloadLicenses();
    void stopServer();

private:
    QString configFile;
    // Counts for the life of the process: a restart keeps them.
    LicenseServer::ServerMetrics metrics;
    std::unique_ptr<LicenseServer::LicenseServer> server;
};

// Reads the configuration and logs a warning line for each key or value that
// is likely a mistake; on failure logs the critical line and returns nothing.
std::unique_ptr<LicenseServer::ServerConfig> loadConfigOrLog(const QString &configFile);
