#pragma once

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace LicenseServer {

// What a running server learned starting, beside its configuration: the port
// it bound (the system picks one for port 0), the machine's addresses and
// the keys license files must be signed with (none: unsigned files load).
struct ServerInfo {
    QString version;
    QString configFile;
    quint16 port = 0;
    QList<QHostAddress> runtimeHosts;
    QDateTime startTime;
    QStringList licenseKeyIds;
};

} // namespace LicenseServer
