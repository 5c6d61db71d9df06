#pragma once

#include <QHostAddress>
#include <QString>

#include <memory>

namespace LicenseServer {

struct ServerConfig {
    QHostAddress host;
    quint16 port = 0;
    QString licenseDirectory;
    bool verboseLogging = false;
};

// Reads the ini file at path. Returns nothing and sets errorText when the file
// is missing, a required key is absent or the host is not an address literal.
std::unique_ptr<ServerConfig> loadServerConfig(const QString &path, QString &errorText);

} // namespace LicenseServer
