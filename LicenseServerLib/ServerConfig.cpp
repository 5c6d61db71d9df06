/*
 * Reads the server's ini file into a ServerConfig, checking values on the way. loadServerConfig()
 * collects warnings first, then tests the required keys, copies the plain values and lets one
 * reader per kind of setting (positive numbers, cluster, networks, expired licenses) parse the
 * rest. The first error ends the load with a null result and a text naming the key or value at
 * fault. Warnings never stop a load; they tell of keys and values that will not act as written.
 */
#include "ServerConfig.h"

#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>

#include <algorithm>
#include <iterator>
#include <vector>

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
    // The text is parsed here rather than by the variant, so that the message can quote what the
    // file says.
    const QString text = settings.value(name).toString();
    bool ok = false;
    // toInt gives 0 for text it cannot parse, so value is overwritten even when the entry is
    // refused.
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
        // Empty entries are skipped, so a trailing or doubled comma does no harm, and an absent
        // key leaves the list empty.
        if (text.isEmpty())
            continue;
        const QUrl url(text, QUrl::StrictMode);
        const bool web = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
        // An endpoint is scheme, host and port. A lone slash as path is let through because people
        // write it; any other path is refused.
        if (!url.isValid() || !web || url.host().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/"))) {
            errorText = QStringLiteral("'clusterEndpoints' holds no etcd client URL such as http://127.0.0.1:2379: \"%1\"")
                            .arg(text);
            return false;
        }
        // Comparing with the first endpoint is enough, since each one in the list has already
        // passed this test.
        if (!cluster.endpoints.isEmpty() && cluster.endpoints.first().scheme() != url.scheme()) {
            errorText = QStringLiteral("'clusterEndpoints' mixes http and https: \"%1\"").arg(text);
            return false;
        }
        cluster.endpoints << url.adjusted(QUrl::RemovePath);
    }
    cluster.caFile = settings.value(QStringLiteral("clusterCA")).toString();
    cluster.certificateFile = settings.value(QStringLiteral("clusterCert")).toString();
    cluster.keyFile = settings.value(QStringLiteral("clusterKey")).toString();
    // The two sides differ only when exactly one file is named; both or neither is fine.
    if (cluster.certificateFile.isEmpty() != cluster.keyFile.isEmpty()) {
        errorText = QStringLiteral("'clusterCert' and 'clusterKey' go together");
        return false;
    }
    // The default comes from the prefix the caller's ClusterSettings already holds.
    QString prefix = settings.value(QStringLiteral("clusterPrefix"), cluster.prefix).toString().trimmed();
    // Trailing slashes go, so that /a and /a// mean the same prefix. A prefix of slashes alone
    // ends up empty and is refused below.
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (prefix.isEmpty()) {
        errorText = QStringLiteral("'clusterPrefix' is empty");
        return false;
    }
    cluster.prefix = prefix;
    cluster.nodeName = settings.value(QStringLiteral("nodeName"), QSysInfo::machineHostName()).toString().trimmed();
    // Checked even when no endpoints are set, so a bad nodeName stops the load on a single machine
    // too.
    if (cluster.nodeName.isEmpty() || cluster.nodeName.contains(QLatin1Char('/'))) {
        errorText = QStringLiteral("'nodeName' must be a name without '/': \"%1\"").arg(cluster.nodeName);
        return false;
    }
    return true;
}

// Has to name each key that is read in this file. One left out would still take effect, yet be
// reported as unknown and ignored.
const char *const knownKeys[] = {"host",           "port",           "licenseDirectory",   "verboseLogging",
                                 "requestTimeout", "maxConnections", "usageDatabase",      "usageRetentionDays",
                                 "clusterEndpoints", "clusterPrefix", "nodeName", "trustedProxies", "expiredLicenses", "adminTokenFile", "adminAllow", "hideUserNames",
                                 "licensePublicKeys", "serverId", "statusAllow", "tlsCertificate", "tlsKey",
                                 "tlsClientCA", "clusterCA", "clusterCert", "clusterKey", "policyFile", "maxQueueWait", "maxQueueLength",
                                 "resumeWindow"};

// Edits needed to turn a into b, for suggesting the key a typo meant.
int editDistance(const QString &a, const QString &b)
{
    // One row of the usual edit-distance table is enough: before round i it holds the distances
    // from the first i - 1 characters of a to each beginning of b. It starts as 0, 1, 2 and so on,
    // the insertions needed from an empty a.
    std::vector<int> row(static_cast<size_t>(b.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = static_cast<int>(j);
    for (int i = 1; i <= a.size(); ++i) {
        // Keeps the upper-left neighbour, which the row is about to overwrite.
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int above = row[static_cast<size_t>(j)];
            // Case is ignored here but not in the lookup of known keys, so Port is reported as
            // unknown with port suggested at distance 0.
            const bool same = a[i - 1].toLower() == b[j - 1].toLower();
            // The cheapest of deleting from a, inserting from b, and replacing or keeping the
            // character. Swapped letters cost two edits: prot is at distance 2 from port.
            row[static_cast<size_t>(j)] = std::min({above + 1, row[static_cast<size_t>(j) - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

QString unknownKeyWarning(const QString &key)
{
    QString text = QStringLiteral("Unknown key '%1' in the configuration, ignored").arg(key);
    // The closest known key, if the key is within two edits of it.
    QString closest;
    // One more than the largest distance accepted. As the test below is strict, the earlier key in
    // the list wins a tie.
    int closestDistance = 3;
    for (const char *known : knownKeys) {
        const QString name = QLatin1String(known);
        const int distance = editDistance(key, name);
        if (distance < closestDistance) {
            closest = name;
            closestDistance = distance;
        }
    }
    if (!closest.isEmpty())
        text += QStringLiteral(" (did you mean '%1'?)").arg(closest);
    return text;
}

// Keys the daemon does not read, and values that parse as something other
// than what they say.
QStringList configurationWarnings(const QSettings &settings)
{
    QStringList warnings;
    for (const QString &key : settings.allKeys()) {
        // QSettings joins section and key with a slash: port under [web] arrives as web/port,
        // while keys before the first section have no slash.
        const int slash = key.indexOf(QLatin1Char('/'));
        if (slash >= 0) {
            warnings << QStringLiteral("Key '%1' is inside section [%2] and ignored: settings are read only "
                                       "before the first section")
                            .arg(key.mid(slash + 1), key.left(slash));
            // Such a key is not looked up as well, or it would be warned of twice.
            continue;
        }
        const bool known = std::any_of(std::begin(knownKeys), std::end(knownKeys),
                                       [&key](const char *name) { return key == QLatin1String(name); });
        if (!known)
            warnings << unknownKeyWarning(key);
    }
    if (settings.contains(QStringLiteral("port"))) {
        const QString text = settings.value(QStringLiteral("port")).toString();
        bool ok = false;
        // Parsed the same way as in loadServerConfig(), so the warning tells the port really used:
        // text that is no number gives 0, and 70000 gives 4464.
        const int port = text.toInt(&ok);
        if (!ok)
            warnings << QStringLiteral("'port' is not a number: \"%1\"; the system chooses a free port").arg(text);
        else if (port < 0 || port > 65535)
            warnings << QStringLiteral("'port' is not from 0 to 65535: \"%1\"; only its low 16 bits count, port %2")
                            .arg(text)
                            .arg(static_cast<quint16>(port));
    }
    // An absent key gives an empty string, which the list below accepts.
    const QString verbose = settings.value(QStringLiteral("verboseLogging")).toString().toLower();
    static const QStringList switchWords{QString(), QStringLiteral("true"), QStringLiteral("false"),
                                         QStringLiteral("1"), QStringLiteral("0")};
    // QVariant reads a string as false only if it is empty, 0 or false in any case; no and off
    // therefore switch logging on, which this warning points out.
    if (!switchWords.contains(verbose))
        warnings << QStringLiteral("'verboseLogging' is neither true nor false: \"%1\"; read as true")
                        .arg(settings.value(QStringLiteral("verboseLogging")).toString());
    return warnings;
}

// Comma-separated networks (10.0.0.0/8, fd00::/8) or single addresses, as in
// trustedProxies and adminAllow; an absent key keeps what networks holds.
bool readNetworks(const QSettings &settings, const char *key, QList<QPair<QHostAddress, int>> &networks,
                  QString &errorText)
{
    const QString name = QLatin1String(key);
    if (!settings.contains(name))
        return true;
    // A key that is present replaces the default, so an empty value leaves an empty list.
    networks.clear();
    for (const QString &entry : settings.value(name).toStringList()) {
        QString text = entry.trimmed();
        if (text.isEmpty())
            continue;
        if (!text.contains(QLatin1Char('/')))
            text += text.contains(QLatin1Char(':')) ? QLatin1String("/128") : QLatin1String("/32");
        const QPair<QHostAddress, int> network = QHostAddress::parseSubnet(text);
        // parseSubnet reports failure through a null address. Entries before the bad one are
        // already in networks, which the caller discards with the whole config.
        if (network.first.isNull()) {
            errorText = QStringLiteral("'%1' holds no network such as 10.0.0.0/8 or address such as "
                                       "192.0.2.10: \"%2\"")
                            .arg(name, entry.trimmed());
            return false;
        }
        networks << network;
    }
    return true;
}

// expiredLicenses: serve (as always) or refuse.
bool readExpiredLicenses(const QSettings &settings, bool &refuse, QString &errorText)
{
    // The default applies to an absent key only; a key with an empty value is an error, and so is
    // Refuse with a capital letter.
    const QString value = settings.value(QStringLiteral("expiredLicenses"), QStringLiteral("serve")).toString().trimmed();
    refuse = value == QLatin1String("refuse");
    if (refuse || value == QLatin1String("serve"))
        return true;
    errorText = QStringLiteral("'expiredLicenses' is neither serve nor refuse: \"%1\"").arg(value);
    return false;
}

} // namespace

std::unique_ptr<ServerConfig> loadServerConfig(const QString &path, QString &errorText, QStringList *warnings)
{
    // QSettings treats a missing file as an empty one, and the error would then be about the host
    // key.
    if (!QFileInfo::exists(path)) {
        errorText = QStringLiteral("File not exists");
        return nullptr;
    }

    const QSettings settings(path, QSettings::IniFormat);
    // Filled before the checks that can fail, so the caller has the warnings, such as a misspelled
    // key, even when the load returns null.
    if (warnings)
        *warnings = configurationWarnings(settings);
    for (const char *key : {"host", "port", "licenseDirectory"}) {
        // Only presence is tested here; what the value holds is looked at further down.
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
    config->adminTokenFile = settings.value(QStringLiteral("adminTokenFile")).toString();
    config->hideUserNames = settings.value(QStringLiteral("hideUserNames"), false).toBool();
    config->licensePublicKeys = settings.value(QStringLiteral("licensePublicKeys")).toString();
    config->serverId = settings.value(QStringLiteral("serverId")).toString().trimmed();
    config->policyFile = settings.value(QStringLiteral("policyFile")).toString();
    config->tlsCertificate = settings.value(QStringLiteral("tlsCertificate")).toString();
    config->tlsKey = settings.value(QStringLiteral("tlsKey")).toString();
    config->tlsClientCA = settings.value(QStringLiteral("tlsClientCA")).toString();
    // Refuses a certificate without a key, a key without a certificate, and a client CA without a
    // certificate. All three empty is accepted.
    if (config->tlsCertificate.isEmpty() != config->tlsKey.isEmpty()
        || (!config->tlsClientCA.isEmpty() && config->tlsCertificate.isEmpty())) {
        errorText = QStringLiteral("TLS needs both 'tlsCertificate' and 'tlsKey' ('tlsClientCA' only with them)");
        return nullptr;
    }
    // Kept apart in seconds until it is capped below. The cap also keeps the product within an
    // int: 86400 gives 86400000 ms, while 3000000 seconds times 1000 would not fit.
    int requestTimeoutSeconds = 0;
    // The chain stops at the first reader that fails, so errorText describes that one. A fallback
    // is not range-checked: maxConnections is 0 when its key is absent, but a 0 written in the
    // file is refused.
    if (!readPositive(settings, "requestTimeout", ServerConfig::defaultRequestTimeoutMs / 1000, requestTimeoutSeconds,
                      errorText)
        || !readPositive(settings, "maxConnections", 0, config->maxConnections, errorText)
        || !readPositive(settings, "maxQueueWait", ServerConfig::defaultMaxQueueWaitSeconds, config->maxQueueWaitSeconds,
                         errorText)
        || !readPositive(settings, "maxQueueLength", ServerConfig::defaultMaxQueueLength, config->maxQueueLength,
                         errorText)
        || !readPositive(settings, "resumeWindow", ServerConfig::defaultResumeWindowSeconds,
                         config->resumeWindowSeconds, errorText)
        || !readPositive(settings, "usageRetentionDays", ServerConfig::defaultUsageRetentionDays,
                         config->usageRetentionDays, errorText)
        || !readClusterSettings(settings, config->cluster, errorText)
        || !readNetworks(settings, "trustedProxies", config->trustedProxies, errorText)
        || !readNetworks(settings, "adminAllow", config->adminAllow, errorText)
        || !readNetworks(settings, "statusAllow", config->statusAllow, errorText)
        || !readExpiredLicenses(settings, config->refuseExpiredLicenses, errorText)) {
        return nullptr;
    }
    // Seconds in the file; beyond a day is no time-out anyone means.
    config->requestTimeoutMs = qMin(requestTimeoutSeconds, 86400) * 1000;
    // Too large a value is lowered without a message: 100000 becomes 86400.
    config->maxQueueWaitSeconds = qMin(config->maxQueueWaitSeconds, 86400);
    // A seat kept longer than an hour for a holder who may never come back
    // is a seat lost to everyone else.
    config->resumeWindowSeconds = qMin(config->resumeWindowSeconds, 3600);
    return config;
}

} // namespace LicenseServer
