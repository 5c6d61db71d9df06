#pragma once

#include <QString>

#include <atomic>
#include <vector>

namespace LicenseServer {

class ClientRegistry;
class HttpConnection;
class LicenseStore;
class MetricsSource;
class SeatPool;
class ServerMetrics;

// Where the metrics come from: the server's own parts, then the parts that
// export families of their own (the cluster, the usage journal).
struct MetricsSources {
    QString version;
    const LicenseStore &store;
    const SeatPool &pool;
    const ClientRegistry &registry;
    const ServerMetrics &metrics;
    // Connections handed to a worker and not yet closed.
    const std::atomic<int> &openConnections;
    std::vector<const MetricsSource *> families = {};
};

// Answers with the daemon's metrics in Prometheus' text format 0.0.4.
bool respondWithMetrics(HttpConnection &connection, const MetricsSources &sources, QString &errorText);

} // namespace LicenseServer
