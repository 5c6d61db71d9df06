#pragma once

#include "cluster/ClusterSettings.h"
#include "usage/SeatHistory.h"

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QString>
#include <QUrl>

#include <memory>

namespace LicenseServer {

// Cluster mode: several daemons share one seat pool in etcd.
struct ServerConfig {
    static constexpr int defaultRequestTimeoutMs = 30000;

    QHostAddress host;
    quint16 port = 0;
    QString licenseDirectory;
    bool verboseLogging = false;
    // The first request of a connection, head and body, must arrive this fast.
    int requestTimeoutMs = defaultRequestTimeoutMs;
    // At most this many connections at once; 0 leaves it to the system's limits.
    int maxConnections = 0;
    // The usage journal's SQLite file; empty: no journal.
    QString usageDatabase;
    static constexpr int defaultUsageRetentionDays = 400;
    int usageRetentionDays = defaultUsageRetentionDays;
    // The office's hours, for the reports' utilisation within them.
    WorkingHours workingHours;
    ClusterSettings cluster;
    // Load balancers whose connections start with a PROXY protocol header
    // naming the client; each an address and a prefix length.
    QList<QPair<QHostAddress, int>> trustedProxies;
    // User and host names kept only as keyed hashes.
    bool hideUserNames = false;
    // Whether a license past its expiration date is still served.
    bool refuseExpiredLicenses = false;
    // The admin API: off without a token file; answered only from adminAllow.
    QString adminTokenFile;
    QList<QPair<QHostAddress, int>> adminAllow{QHostAddress::parseSubnet(QStringLiteral("127.0.0.0/8")),
                                               QHostAddress::parseSubnet(QStringLiteral("::1/128"))};
    // Who may read the page, /status.json, /usage.json and /metrics; none
    // set: everyone.
    QList<QPair<QHostAddress, int>> statusAllow;
    // The PEM public keys license files must be signed with; empty: files
    // load unsigned.
    QString licensePublicKeys;
    // This server's id for license files bound to servers; empty: derived
    // from the machine id.
    QString serverId;
    // The rules on who may use which seats; empty: every holder is equal.
    QString policyFile;
    // A request that asks to wait for a seat waits at most this long, in a
    // line of at most maxQueueLength waiters per license.
    static constexpr int defaultMaxQueueWaitSeconds = 600;
    static constexpr int defaultMaxQueueLength = 1000;
    int maxQueueWaitSeconds = defaultMaxQueueWaitSeconds;
    int maxQueueLength = defaultMaxQueueLength;
    // A resumable lease whose connection ends keeps its seat this long for
    // its holder to resume it.
    static constexpr int defaultResumeWindowSeconds = 30;
    int resumeWindowSeconds = defaultResumeWindowSeconds;
    // TLS on the listener (PEM files): with both set, the port speaks TLS
    // only; with a client CA, clients must show a certificate it issued.
    QString tlsCertificate;
    QString tlsKey;
    QString tlsClientCA;
};

// Every key the configuration file may hold, as the daemon reads them.
QStringList configurationKeys();

// Reads the ini file at path. Returns nothing and sets errorText when the file
// is missing, a required key is absent, the host is not an address literal,
// the port is not a number from 0 to 65535, an optional number is not a whole
// number from 1 up, or a cluster endpoint is not an http or https URL with a
// host.
// warnings, when given, gets one line for each thing in the file that is read
// but likely not meant: an unknown key, a key inside a section, a switch that
// does not parse, a value above its limit. Such values still mean what they
// always meant.
std::unique_ptr<ServerConfig> loadServerConfig(const QString &path, QString &errorText,
                                               QStringList *warnings = nullptr);

} // namespace LicenseServer
