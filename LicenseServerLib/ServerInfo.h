#pragma once

#include "ServerConfig.h"

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QString>

namespace LicenseServer {

// What a running server shows about itself; copied into every worker.
struct ServerInfo {
    QString version;
    QString configFile;
    QString licenseDirectory;
    QHostAddress host;
    quint16 port = 0;
    bool verboseLogging = false;
    int requestTimeoutMs = ServerConfig::defaultRequestTimeoutMs; // for the first request of a connection
    QList<QHostAddress> runtimeHosts;
    QDateTime startTime;
    bool usageJournal = false; // the usage journal is on
    // Who may read the status, the usage and the metrics; none: everyone.
    QList<QPair<QHostAddress, int>> statusAllow;
    // The keys license files must be signed with; none: unsigned files load.
    QStringList licenseKeyIds;
    // Waiting in line for a seat: the longest wait, the longest line.
    int maxQueueWaitSeconds = ServerConfig::defaultMaxQueueWaitSeconds;
    int maxQueueLength = ServerConfig::defaultMaxQueueLength;
    // Peers whose connections start with a PROXY protocol header.
    QList<QPair<QHostAddress, int>> trustedProxies;
};

} // namespace LicenseServer
