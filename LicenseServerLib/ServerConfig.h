#pragma once

#include <QHostAddress>
#include <QString>

#include <memory>

namespace LicenseServer {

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
};

// Reads the ini file at path. Returns nothing and sets errorText when the file
// is missing, a required key is absent, the host is not an address literal or
// an optional number is not a whole number from 1 up.
std::unique_ptr<ServerConfig> loadServerConfig(const QString &path, QString &errorText);

} // namespace LicenseServer
