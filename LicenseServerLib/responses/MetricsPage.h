#pragma once

#include <QString>

namespace LicenseServer {

class HttpConnection;
struct ServerContext;

// Answers with the daemon's metrics in Prometheus' text format 0.0.4.
bool respondWithMetrics(HttpConnection &connection, const ServerContext &context, QString &errorText);

} // namespace LicenseServer
