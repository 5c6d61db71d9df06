#pragma once

#include "admin/AdminApi.h"
#include "base/LogThrottle.h"
#include "lease/LeaseSession.h"
#include "monitoring/MetricsPage.h"
#include "pages/StatusPage.h"
#include "usage/SeatHistory.h"

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace LicenseServer {

class HttpConnection;
struct HttpRequest;

// Every part a route answers from, each handed to its own route only; built
// once every part of the server exists.
struct RouteParts {
    LeaseParts lease;
    StatusSources status;
    MetricsSources metrics;
    // The admin API's; null when it is off.
    std::unique_ptr<AdminParts> admin;
    // The usage journal's file; empty when the journal is off.
    QString journalPath;
    // Who may read the status, the usage and the metrics; none: everyone.
    QList<QPair<QHostAddress, int>> statusAllow;
    // This node's name in a cluster; empty outside one.
    QString nodeName;
    // The office's hours, for the usage reports' utilisation within them.
    WorkingHours workingHours;
};

// Answers one request by its path, from the route table: each endpoint is
// one row there and one handler function. Paths are compared whole (or as a
// prefix where the row says so) and case-sensitively; the method plays no
// part. Anything else gets the not-found page. Called on every worker
// thread at once.
class Routes {
public:
    explicit Routes(RouteParts parts);

    void route(const HttpRequest &request, HttpConnection &connection) const;

private:
    // A short refusal, and a log line unless too many came this minute.
    bool mayRead(const HttpRequest &request, HttpConnection &connection) const;

    const RouteParts m_parts;
    // Status requests refused by statusAllow, logged a few a minute.
    mutable LogThrottle m_statusRefusals;
};

// A request that cannot be read (not HTTP, or an acquire that is not one): a
// warning with the peer and the reason, at most a few a minute.
void warnOfMalformedRequest(const QString &peer, const QString &reason);

} // namespace LicenseServer
