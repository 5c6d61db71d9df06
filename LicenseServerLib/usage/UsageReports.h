#pragma once

#include "licenses/LicenseRecord.h"
#include "usage/SeatHistory.h"
#include "usage/UsageDatabase.h"

#include <QHash>

#include <QDate>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

namespace LicenseServer {

// Who held seats: distinct addresses, and the distinct user and host names
// clients gave (several users behind one address count each; a client that
// named none counts in neither).
struct DistinctHolders {
    qint64 clients = 0;
    qint64 users = 0;
    qint64 hosts = 0;
};

// What SQL sums up per license.
struct LicenseTotals {
    double seatMs = 0;
    DistinctHolders distinct;
};

// The range and license a usage report covers: whole UTC days, from and to
// included.
struct UsageQuery {
    QDate from;
    QDate to;
    QString license; // empty: every license
    QString by;      // "user" or "host": a breakdown by that name too; empty: none
    // In a cluster: this node's journal only, not the whole cluster's.
    bool nodeOnly = false;

    // The range in milliseconds since the epoch: from's midnight, and the
    // midnight after to (UTC).
    qint64 startMs() const;
    qint64 endMs() const;
};

// Reads "from=YYYY-MM-DD&to=YYYY-MM-DD[&license=ID][&by=user|host][&scope=node]";
// errorText says what is wrong.
bool parseUsageQuery(const QString &query, UsageQuery &usageQuery, QString &errorText);

// Peak seats per license per hour and per day, seat-hours, distinct clients,
// users and hosts, and denials per product per day, read from the journal at
// databasePath; and per license how many seats it needs (SeatNeeds), given
// the licenses loaded now and the office's working hours.
// Sums and counts are made in SQL; the peaks are swept license by license
// from the sorted grants and releases, and each license's part is sent as
// soon as it is done, so a report holds a bounded amount of memory however
// large the journal.
class UsageReport {
public:
    UsageReport(const QString &databasePath, const UsageQuery &query, qint64 nowMs,
                QHash<QString, LicenseRecord> licenses = {}, WorkingHours hours = {});
    ~UsageReport();

    // The small parts, before anything is sent: errorText says why not.
    bool readTotals(QString &errorText);
    // In a cluster: the members asked for their rows, as "nodes".
    void setNodes(nlohmann::json nodes) { m_nodes = std::move(nodes); }
    // The report as JSON text, in pieces; false once send fails or the
    // journal cannot be read.
    bool write(const std::function<bool(const QByteArray &)> &send, QString &errorText);

private:
    QVariantList bounds() const;

    UsageDatabase m_database;
    const UsageQuery m_query;
    const qint64 m_start;
    const qint64 m_end;
    const qint64 m_nowMs;
    const QHash<QString, LicenseRecord> m_licenses;
    const WorkingHours m_hours;
    std::map<QString, LicenseTotals> m_totals;
    bool readBreakdown(QString &errorText);

    nlohmann::json m_denials = nlohmann::json::array();
    // With "by": per name (empty for clients that named none), seat-hours,
    // the most seats held at once, and denials.
    nlohmann::json m_breakdown = nlohmann::json::array();
    DistinctHolders m_distinct;
    nlohmann::json m_nodes; // null outside a cluster
};

// Journal rows made into text and sent in pieces of some 64 KiB as they
// are read, so that an export holds one piece whatever its size.
class PieceSender {
public:
    static constexpr int pieceSize = 64 * 1024;

    explicit PieceSender(std::function<bool(const QByteArray &)> send) : m_send(std::move(send)) {}

    // Runs sql on database and adds text(row) for each row; false once a
    // send fails or the journal cannot be read, errorText saying which.
    bool add(UsageDatabase &database, const char *sql, const QVariantList &values,
             const std::function<QByteArray(const QVariantList &)> &text, QString &errorText);
    // Sends what is left.
    bool finish();

private:
    std::function<bool(const QByteArray &)> m_send;
    QByteArray m_piece;
};

// One CSV row per session that overlaps the range, in the order they
// started: who held the seat, from where, of what, when, for how long within
// the range, and how it ended. Read from the journal and sent in pieces as
// the rows come, so memory stays bounded whatever the journal's size.
class SessionsExport {
public:
    static const char header[];

    // node names the server that served the sessions (empty outside a
    // cluster); in a cluster's merged journal each session names its own.
    enum class NodeColumn { Given, FromRows };
    SessionsExport(const QString &databasePath, const UsageQuery &query, qint64 nowMs, const QString &node,
                   NodeColumn nodeColumn = NodeColumn::Given);
    ~SessionsExport();

    // Whether the journal opened, before anything is sent: errorText says why not.
    bool isOpen(QString &errorText) const;

    // The rows after the header, in pieces of some 64 KiB; false once send
    // fails or the journal cannot be read.
    bool write(const std::function<bool(const QByteArray &)> &send, QString &errorText);

private:
    QByteArray row(const QVariantList &session) const;

    UsageDatabase m_database;
    bool m_open = false;
    const UsageQuery m_query;
    const qint64 m_start;
    const qint64 m_end;
    const qint64 m_nowMs;
    const QString m_node;
    const NodeColumn m_nodeColumn;
};

} // namespace LicenseServer
