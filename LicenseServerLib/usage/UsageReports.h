#pragma once

#include <QDate>
#include <QString>

#include <nlohmann/json.hpp>

namespace LicenseServer {

class HttpConnection;
struct HttpRequest;

// The range and license a usage report covers: whole UTC days, from and to
// included.
struct UsageQuery {
    QDate from;
    QDate to;
    QString license; // empty: every license
};

// Reads "from=YYYY-MM-DD&to=YYYY-MM-DD[&license=ID]"; errorText says what is wrong.
bool parseUsageQuery(const QString &query, UsageQuery &usageQuery, QString &errorText);

// Peak seats per license per hour and per day, seat-hours, distinct clients
// and denials per product per day, read from the journal at databasePath.
bool buildUsageReport(const QString &databasePath, const UsageQuery &query, qint64 nowMs, nlohmann::json &report,
                      QString &errorText);

// GET /usage.json?...: the report, or 400 for a bad query and 404 when the
// journal is off (databasePath empty).
bool respondWithUsage(const HttpRequest &request, HttpConnection &connection, const QString &databasePath,
                      QString &errorText);

} // namespace LicenseServer
