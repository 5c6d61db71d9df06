#pragma once

#include "cluster/ClusterNode.h"
#include "licenses/LicenseRecord.h"
#include "usage/SeatHistory.h"

#include <QHash>
#include <QString>

namespace LicenseServer {

class HttpConnection;
struct HttpRequest;

// What a usage report is read from: the journal's file (empty: the journal
// is off), the licenses loaded now, the office's working hours, and in a
// cluster the node, whose members' journals a report covers too.
struct UsageSources {
    QString databasePath;
    QHash<QString, LicenseRecord> licenses;
    WorkingHours workingHours;
    const ClusterNode *cluster = nullptr;
};

// GET /usage.json?...: the report, streamed up to the close; 400 for a bad
// query, 404 when the journal is off, 503 when too many reports are being
// made at once. In a cluster it covers every member's journal, asked for its
// rows, and names each member with whether it answered ("nodes"), unless
// the query asks for this node's alone (scope=node).
bool respondWithUsage(const HttpRequest &request, HttpConnection &connection, const UsageSources &sources,
                      QString &errorText);

// GET /usage/rows?from=&to=: this node's journal rows of the range, for
// another member's cluster-wide report; chunked.
bool respondWithJournalRows(const HttpRequest &request, HttpConnection &connection, const QString &databasePath,
                            QString &errorText);

// GET /usage/sessions.csv?...: one row per session, chunked; the same
// errors as the report, and in a cluster the same members' sessions (those
// not answering named in the header Nivralic-Nodes-Not-Answering).
bool respondWithSessions(const HttpRequest &request, HttpConnection &connection, const UsageSources &sources,
                         const QString &nodeName, QString &errorText);

} // namespace LicenseServer
