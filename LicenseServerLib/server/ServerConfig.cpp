/*
 * Turns an ini file into a ServerConfig, or into a null result with an error text about the first
 * setting found wrong. loadServerConfig drives it: warnings are gathered first, then the required
 * keys, the address and port, the plain strings and the TLS set are read, and a chain of small
 * readers handles the rest. Each reader returns false after setting the error text, which ends the
 * chain, and the half-filled config is dropped. Limits are applied last, to values that have
 * already passed as whole numbers. One key table serves both the unknown-key warning and the
 * public key list.
 */
#include "server/ServerConfig.h"

#include "base/Networks.h"
#include "base/Spelling.h"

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
    // A key that is present but empty does not count as absent: its empty text fails to parse and
    // is an error, not the fallback.
    const QString name = QLatin1String(key);
    if (!settings.contains(name)) {
        value = fallback;
        return true;
    }
    const QString text = settings.value(name).toString();
    bool ok = false;
    // toInt also fails beyond the range of int, so 3000000000 is refused rather than wrapped. The
    // value is overwritten even on failure, so callers must not use it after a false return.
    value = text.toInt(&ok);
    if (ok && value >= 1)
        return true;
    // Both places are filled in one call, so a "%1" typed into the configuration value is shown as
    // it is and not replaced.
    errorText = QStringLiteral("'%1' is not a whole number from 1 up: \"%2\"").arg(name, text);
    return false;
}

// clusterEndpoints, clusterPrefix and nodeName; the endpoints come as one
// comma-separated value, which QSettings hands over as a list.
bool readClusterSettings(const QSettings &settings, ClusterSettings &cluster, QString &errorText)
{
    // An absent key gives an empty list and leaves the endpoints empty; the prefix and the node
    // name are still checked below, so a bad one stops loading outside a cluster too.
    for (const QString &entry : settings.value(QStringLiteral("clusterEndpoints")).toStringList()) {
        const QString text = entry.trimmed();
        // A trailing or doubled comma leaves an empty entry, which is no error.
        if (text.isEmpty())
            continue;
        const QUrl url(text, QUrl::StrictMode);
        const bool web = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
        // A lone "/" passes as no path; a longer path is refused, because the path is cut off
        // below and would be lost silently.
        if (!url.isValid() || !web || url.host().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/"))) {
            errorText = QStringLiteral("'clusterEndpoints' holds no etcd client URL such as http://127.0.0.1:2379: \"%1\"")
                            .arg(text);
            return false;
        }
        // Comparing with the first endpoint is enough, since each one added after it has already
        // matched its scheme.
        if (!cluster.endpoints.isEmpty() && cluster.endpoints.first().scheme() != url.scheme()) {
            errorText = QStringLiteral("'clusterEndpoints' mixes http and https: \"%1\"").arg(text);
            return false;
        }
        cluster.endpoints << url.adjusted(QUrl::RemovePath);
    }
    cluster.caFile = settings.value(QStringLiteral("clusterCA")).toString();
    cluster.certificateFile = settings.value(QStringLiteral("clusterCert")).toString();
    cluster.keyFile = settings.value(QStringLiteral("clusterKey")).toString();
    // True when exactly one of the two is set; both or neither is fine.
    if (cluster.certificateFile.isEmpty() != cluster.keyFile.isEmpty()) {
        errorText = QStringLiteral("'clusterCert' and 'clusterKey' go together");
        return false;
    }
    // The prefix already in cluster is the fallback, so an absent key keeps that default while an
    // empty value is an error.
    QString prefix = settings.value(QStringLiteral("clusterPrefix"), cluster.prefix).toString().trimmed();
    // Trailing slashes go one at a time: "/seats//" ends as "/seats", and a prefix of slashes
    // alone ends empty and is refused below.
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (prefix.isEmpty()) {
        errorText = QStringLiteral("'clusterPrefix' is empty");
        return false;
    }
    cluster.prefix = prefix;
    // The machine's host name stands in for an absent key and must pass the same check as a typed
    // one.
    cluster.nodeName = settings.value(QStringLiteral("nodeName"), QSysInfo::machineHostName()).toString().trimmed();
    if (cluster.nodeName.isEmpty() || cluster.nodeName.contains(QLatin1Char('/'))) {
        errorText = QStringLiteral("'nodeName' must be a name without '/': \"%1\"").arg(cluster.nodeName);
        return false;
    }
    return true;
}

// A key read by this code must be listed here as well, or a file that uses it gets a warning that
// the key is ignored although it takes effect.
const char *const knownKeys[] = {"host",           "port",           "licenseDirectory",   "verboseLogging",
                                 "requestTimeout", "maxConnections", "usageDatabase",      "usageRetentionDays",
                                 "clusterEndpoints", "clusterPrefix", "nodeName", "trustedProxies", "expiredLicenses", "adminTokenFile", "adminAllow", "hideUserNames",
                                 "licensePublicKeys", "serverId", "statusAllow", "tlsCertificate", "tlsKey",
                                 "tlsClientCA", "clusterCA", "clusterCert", "clusterKey", "policyFile", "maxQueueWait", "maxQueueLength",
                                 "resumeWindow", "workingHours"};

// The hint is added only when closestWord finds a candidate among the known keys; otherwise the
// line ends after "ignored".
QString unknownKeyWarning(const QString &key)
{
    QString text = QStringLiteral("Unknown key '%1' in the configuration, ignored").arg(key);
    const QString closest = closestWord(key, configurationKeys());
    if (!closest.isEmpty())
        text += QStringLiteral(" (did you mean '%1'?)").arg(closest);
    return text;
}

// Keys whose values are cut to a limit: longer is no time anyone means, and a
// seat kept longer than an hour for a holder who may never come back is a
// seat lost to everyone else.
struct CappedKey {
    const char *key;
    int max;
};
const CappedKey cappedKeys[] = {{"requestTimeout", 86400}, {"maxQueueWait", 86400}, {"resumeWindow", 3600}};

// Cuts a value to its key's limit in cappedKeys, in seconds: a resumeWindow of 7200 becomes 3600,
// and 20 stays 20. A key without a row comes back unchanged.
int capped(const char *key, int value)
{
    for (const CappedKey &cap : cappedKeys) {
        if (qstrcmp(cap.key, key) == 0)
            return qMin(value, cap.max);
    }
    return value;
}

// Keys the daemon does not read, and values that it reads as something
// other than what they say.
QStringList configurationWarnings(const QSettings &settings)
{
    QStringList warnings;
    // QSettings names a key inside a section "section/key", so the part before the first slash is
    // the section. Such a key gets this one warning and skips the unknown-key check, even if its
    // name is a known one.
    for (const QString &key : settings.allKeys()) {
        const int slash = key.indexOf(QLatin1Char('/'));
        if (slash >= 0) {
            warnings << QStringLiteral("Key '%1' is inside section [%2] and ignored: settings are read only "
                                       "before the first section")
                            .arg(key.mid(slash + 1), key.left(slash));
            continue;
        }
        const bool known = std::any_of(std::begin(knownKeys), std::end(knownKeys),
                                       [&key](const char *name) { return key == QLatin1String(name); });
        if (!known)
            warnings << unknownKeyWarning(key);
    }
    // Only numbers above the limit are reported here. Absent or unreadable values are passed over,
    // since readPositive supplies the fallback or the error for them. The values compared are
    // those that capped() later cuts, so the warning and the effect must share one table.
    for (const CappedKey &capped : cappedKeys) {
        const QString name = QLatin1String(capped.key);
        bool ok = false;
        const int value = settings.value(name).toString().toInt(&ok);
        if (ok && value > capped.max)
            warnings << QStringLiteral("'%1' is above its limit of %2: \"%3\"; %2 is used")
                            .arg(name)
                            .arg(capped.max)
                            .arg(value);
    }
    // QVariant's toBool takes an empty text, "0" and "false" as false and other text as true, so
    // "no" or "off" switches the setting on. The null string in the list keeps an absent key from
    // being reported.
    static const QStringList switchWords{QString(), QStringLiteral("true"), QStringLiteral("false"),
                                         QStringLiteral("1"), QStringLiteral("0")};
    for (const char *key : {"verboseLogging", "hideUserNames"}) {
        const QString name = QLatin1String(key);
        const QString text = settings.value(name).toString();
        if (!switchWords.contains(text.toLower()))
            warnings << QStringLiteral("'%1' is neither true nor false: \"%2\"; read as true").arg(name, text);
    }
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
    // A key that is present replaces the defaults instead of adding to them: naming one network in
    // adminAllow drops the loopback ranges, and an empty value leaves no network at all.
    networks.clear();
    for (const QString &entry : settings.value(name).toStringList()) {
        QString text = entry.trimmed();
        if (text.isEmpty())
            continue;
        if (!text.contains(QLatin1Char('/')))
            text += text.contains(QLatin1Char(':')) ? QLatin1String("/128") : QLatin1String("/32");
        // parseSubnet reports text it cannot read as a null address, which is what the check below
        // looks for.
        const Network network = unmappedNetwork(QHostAddress::parseSubnet(text));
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
    // The comparison is case-sensitive, so "Refuse" is an error and not a silent "serve". An
    // absent key means serve.
    const QString value = settings.value(QStringLiteral("expiredLicenses"), QStringLiteral("serve")).toString().trimmed();
    refuse = value == QLatin1String("refuse");
    if (refuse || value == QLatin1String("serve"))
        return true;
    errorText = QStringLiteral("'expiredLicenses' is neither serve nor refuse: \"%1\"").arg(value);
    return false;
}

// workingHours: days and hours, such as "Mon-Fri 08:00-18:00" (an unquoted
// list of days reaches here as a list).
bool readWorkingHours(const QSettings &settings, WorkingHours &hours, QString &errorText)
{
    const QVariant value = settings.value(QStringLiteral("workingHours"));
    if (!value.isValid())
        return true;
    // QSettings splits an unquoted "Mon,Wed 08:00-18:00" at the comma, and toString on a list of
    // several entries gives an empty text. Joining with commas restores what was typed.
    const QString text = value.type() == QVariant::StringList ? value.toStringList().join(QLatin1Char(',')) : value.toString();
    if (WorkingHours::parse(text, hours, errorText))
        return true;
    // The parser's own reason is kept and the key's name put before it.
    errorText = QStringLiteral("'workingHours': ") + errorText;
    return false;
}

} // namespace

QStringList configurationKeys()
{
    QStringList keys;
    for (const char *name : knownKeys)
        keys << QLatin1String(name);
    return keys;
}

std::unique_ptr<ServerConfig> loadServerConfig(const QString &path, QString &errorText, QStringList *warnings)
{
    // QSettings treats a missing file as one without keys, which would show up below as "'host'
    // not set" instead of the real cause.
    if (!QFileInfo::exists(path)) {
        errorText = QStringLiteral("File not exists");
        return nullptr;
    }

    const QSettings settings(path, QSettings::IniFormat);
    // Gathered before the checks, so the caller has the warnings even when loading fails further
    // down.
    if (warnings)
        *warnings = configurationWarnings(settings);
    // This asks only whether the keys are present; the host and port values are judged below,
    // while an empty licenseDirectory passes.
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
    // A port that cannot be read must not become one the system chooses
    // (no client would find it) nor its low 16 bits (70000 is not 4464).
    const QString portText = settings.value(QStringLiteral("port")).toString();
    bool portRead = false;
    const int port = portText.trimmed().toInt(&portRead);
    if (!portRead || port < 0 || port > 65535) {
        errorText = QStringLiteral("'port' is not a number from 0 to 65535: \"%1\"").arg(portText);
        return nullptr;
    }
    // The range check above makes this cast lossless. Port 0 is accepted.
    config->port = static_cast<quint16>(port);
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
    // The first half refuses a certificate without a key and the reverse. After it, an empty
    // certificate means an empty key too, so the client CA needs comparing with the certificate
    // alone.
    if (config->tlsCertificate.isEmpty() != config->tlsKey.isEmpty()
        || (!config->tlsClientCA.isEmpty() && config->tlsCertificate.isEmpty())) {
        errorText = QStringLiteral("TLS needs both 'tlsCertificate' and 'tlsKey' ('tlsClientCA' only with them)");
        return nullptr;
    }
    // The file gives seconds and the config holds milliseconds, so the number waits here until it
    // is capped; the fallback is 30000 / 1000 = 30.
    int requestTimeoutSeconds = 0;
    // The || chain stops at the first reader that fails, so the error text belongs to that key. A
    // maxConnections of 0 comes only from an absent key; typed in the file, it is refused.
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
        || !readExpiredLicenses(settings, config->refuseExpiredLicenses, errorText)
        || !readWorkingHours(settings, config->workingHours, errorText)) {
        return nullptr;
    }
    // The cap must come before the multiplication: 86400 * 1000 fits an int, but 3000000 seconds
    // would overflow it.
    config->requestTimeoutMs = capped("requestTimeout", requestTimeoutSeconds) * 1000;
    config->maxQueueWaitSeconds = capped("maxQueueWait", config->maxQueueWaitSeconds);
    config->resumeWindowSeconds = capped("resumeWindow", config->resumeWindowSeconds);
    return config;
}

} // namespace LicenseServer
