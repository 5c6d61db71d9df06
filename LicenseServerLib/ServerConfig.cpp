#include "ServerConfig.h"

#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>

namespace LicenseServer {

namespace {

// An optional key holding a whole number from 1 up; absent means fallback.
bool readPositive(const QSettings &settings, const char *key, int fallback, int &value, QString &errorText)
{
    const QString name = QLatin1String(key);
    if (!settings.contains(name)) {
        value = fallback;
        return true;
    }
    const QString text = settings.value(name).toString();
    bool ok = false;
    value = text.toInt(&ok);
    if (ok && value >= 1)
        return true;
    errorText = QStringLiteral("'%1' is not a whole number from 1 up: \"%2\"").arg(name, text);
    return false;
}

// clusterEndpoints, clusterPrefix and nodeName; the endpoints come as one
// comma-separated value, which QSettings hands over as a list.
bool readClusterSettings(const QSettings &settings, ClusterSettings &cluster, QString &errorText)
{
    for (const QString &entry : settings.value(QStringLiteral("clusterEndpoints")).toStringList()) {
        const QString text = entry.trimmed();
        if (text.isEmpty())
            continue;
        const QUrl url(text, QUrl::StrictMode);
        // Plain http only: the gateway client speaks no TLS.
        const bool web = url.scheme() == QLatin1String("http");
        if (!url.isValid() || !web || url.host().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/"))) {
            errorText = QStringLiteral("'clusterEndpoints' holds no etcd client URL such as http://127.0.0.1:2379: \"%1\"")
                            .arg(text);
            return false;
        }
        cluster.endpoints << url.adjusted(QUrl::RemovePath);
    }
    QString prefix = settings.value(QStringLiteral("clusterPrefix"), cluster.prefix).toString().trimmed();
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (prefix.isEmpty()) {
        errorText = QStringLiteral("'clusterPrefix' is empty");
        return false;
    }
    cluster.prefix = prefix;
    cluster.nodeName = settings.value(QStringLiteral("nodeName"), QSysInfo::machineHostName()).toString().trimmed();
    if (cluster.nodeName.isEmpty() || cluster.nodeName.contains(QLatin1Char('/'))) {
        errorText = QStringLiteral("'nodeName' must be a name without '/': \"%1\"").arg(cluster.nodeName);
        return false;
    }
    return true;
}

} // namespace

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
    config->usageDatabase = settings.value(QStringLiteral("usageDatabase")).toString();
    int requestTimeoutSeconds = 0;
    if (!readPositive(settings, "requestTimeout", ServerConfig::defaultRequestTimeoutMs / 1000, requestTimeoutSeconds,
                      errorText)
        || !readPositive(settings, "maxConnections", 0, config->maxConnections, errorText)
        || !readPositive(settings, "usageRetentionDays", ServerConfig::defaultUsageRetentionDays,
                         config->usageRetentionDays, errorText)
        || !readClusterSettings(settings, config->cluster, errorText)) {
        return nullptr;
    }
    // Seconds in the file; beyond a day is no time-out anyone means.
    config->requestTimeoutMs = qMin(requestTimeoutSeconds, 86400) * 1000;
    return config;
}

} // namespace LicenseServer
