#pragma once

#include "licenses/LicenseRecord.h"
#include "usage/SeatHistory.h"

#include <QHash>
#include <QString>

namespace LicenseServer {

class HttpConnection;
struct HttpRequest;

// What a usage report is read from: the journal's file (empty: the journal
// is off), the licenses loaded now, and the office's working hours.
struct UsageSources {
    QString databasePath;
    QHash<QString, LicenseRecord> licenses;
    WorkingHours workingHours;
};

// GET /usage.json?...: the report, streamed up to the close; 400 for a bad
// query, 404 when the journal is off, 503 when too many reports are being
// made at once.
bool respondWithUsage(const HttpRequest &request, HttpConnection &connection, const UsageSources &sources,
                      QString &errorText);

// GET /usage/sessions.csv?...: one row per session, chunked; the same
// errors as the report.
bool respondWithSessions(const HttpRequest &request, HttpConnection &connection, const QString &databasePath,
                         const QString &nodeName, QString &errorText);

} // namespace LicenseServer
