#pragma once

#include <QString>

namespace LicenseServer {

class HttpConnection;
struct HttpRequest;

// GET /usage.json?...: the report, streamed up to the close; 400 for a bad
// query, 404 when the journal is off (databasePath empty), 503 when too many
// reports are being made at once.
bool respondWithUsage(const HttpRequest &request, HttpConnection &connection, const QString &databasePath,
                      QString &errorText);

// GET /usage/sessions.csv?...: one row per session, chunked; the same
// errors as the report.
bool respondWithSessions(const HttpRequest &request, HttpConnection &connection, const QString &databasePath,
                         const QString &nodeName, QString &errorText);

} // namespace LicenseServer
