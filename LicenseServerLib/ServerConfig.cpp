#include "ServerConfig.h"

#include <QFileInfo>
#include <QSettings>

namespace LicenseServer {

std::unique_ptr<ServerConfig> loadServerConfig(const QString &path, QString &errorText)
{
    if (!QFileInfo::exists(path)) {
        errorText = QStringLiteral("File not exists");
        return nullptr;
    }

    const QSettings settings(path, QSettings::IniFormat);
    for (const char *key : {"host", "port", "licenseDirectory"}) {
        if (!settings.contains(QLatin1String(key))) {
            errorText = QStringLiteral("'%1' not set").arg(QLatin1String(key));
            return nullptr;
        }
    }

    auto config = std::make_unique<ServerConfig>();
    const QString hostText = settings.value(QStringLiteral("host")).toString();
    if (!config->host.setAddress(hostText)) {
        // A host name or typo would otherwise only surface as an obscure
        // listen error; say which value is wrong right here.
        errorText = QStringLiteral("'host' is not an IPv4 or IPv6 address: \"%1\"").arg(hostText);
        return nullptr;
    }
    // Only the low 16 bits count: 70000 becomes 4464 and -1 becomes 65535.
    config->port = static_cast<quint16>(settings.value(QStringLiteral("port")).toInt());
    config->licenseDirectory = settings.value(QStringLiteral("licenseDirectory")).toString();
    config->verboseLogging = settings.value(QStringLiteral("verboseLogging"), false).toBool();
    return config;
}

} // namespace LicenseServer
