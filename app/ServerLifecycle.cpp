/*
 * Loads the configuration, builds a server from it, and reports a failure as a log line plus a
 * false return or exit code 1. A restart destroys the old server, reads the file again and goes
 * through startServer, the same path as a first start. Each new server is handed the metrics
 * member, which outlives it.
 */
#include "ServerLifecycle.h"

#include "ServiceManager.h"
#include "server/LicenseServer.h"

#include <QCoreApplication>
#include <QDebug>

using LicenseServer::ServerConfig;

std::unique_ptr<ServerConfig> loadConfigOrLog(const QString &configFile)
{
    QString errorText;
    QStringList warnings;
    auto config = LicenseServer::loadServerConfig(configFile, errorText, &warnings);
    // Logged even when loading failed, ahead of the critical line.
    for (const QString &warning : qAsConst(warnings))
        qWarning().noquote() << QStringLiteral("Configuration %1: %2").arg(configFile, warning);
    if (!config)
        qCritical() << "Error loading configuration from" << configFile << ":" << errorText;
    return config;
}

ServerLifecycle::ServerLifecycle(const QString &configFile, QObject *parent)
    : QObject(parent), configFile(configFile)
{
}

// A server still present here was left by a failure; end its workers too.
ServerLifecycle::~ServerLifecycle() = default;

bool ServerLifecycle::startServer(const ServerConfig &config)
{
    server = std::make_unique<LicenseServer::LicenseServer>(config, configFile, metrics);
    connect(server.get(), &LicenseServer::LicenseServer::error, this, [](const QString &message) {
        qCritical() << message;
        QCoreApplication::exit(1);
    }, Qt::DirectConnection);

    QString errorText;
    if (!server->start(errorText)) {
        qCritical() << "Cannot start server" << errorText;
        return false;
    }
    // Sent only after start succeeded; on a restart it also ends the reloading state announced by
    // restartServer.
    ServiceManager::notifyReady();
    return true;
}

void ServerLifecycle::restartServer()
{
    qDebug() << "Restarting";
    ServiceManager::notifyReloading();
    // Must come before startServer: its assignment would otherwise construct the new server while
    // the old one still exists.
    server.reset();
    const auto config = loadConfigOrLog(configFile);
    if (!config || !startServer(*config))
        QCoreApplication::exit(1);
}

// Licenses only: connections and seats stay, the configuration is not read.
void ServerLifecycle::reloadLicenses()
{
    // Null once stopServer, or a restart whose configuration did not load, has emptied the
    // pointer.
    if (server)
        server->reloadLicenses();
}

void ServerLifecycle::stopServer()
{
    qDebug() << "Stopping";
    ServiceManager::notifyStopping();
    server.reset();
    QCoreApplication::exit(0);
}
