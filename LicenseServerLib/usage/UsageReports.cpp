/*
 * Turns the journal's SQLite rows into a JSON usage report and a CSV list of sessions, both over
 * whole UTC days. parseUsageQuery turns the request's text into a UsageQuery, whose days become a
 * half-open range of milliseconds that the SQL takes as bound values. readTotals must run before
 * UsageReport::write, which prints the totals, denials and breakdown it left in members. write
 * then reads grants and releases in sorted order and sends one license at a time, so sessions are
 * never gathered in memory. SessionsExport formats one row per session and PieceSender joins rows
 * into larger pieces for sending.
 */
#include "usage/UsageReports.h"

#include "base/Csv.h"
#include "usage/UsageDatabase.h"
#include "usage/SeatNeeds.h"
#include "usage/UsageJournal.h"

#include <QDateTime>
#include <QUrlQuery>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace LicenseServer {

namespace {

constexpr qint64 msPerHour = 3600000;
constexpr int maxReportDays = 800;

// Midnight in UTC, whatever the time zone of the machine, so a day is 86400000 ms long and lines
// up with the day numbers the denials query computes.
qint64 dayStartMs(const QDate &day)
{
    return QDateTime(day, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

std::string dayText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).date().toString(Qt::ISODate).toStdString();
}

// The zeros for minutes and seconds are literal text in the format, so a moment anywhere in an
// hour names its start: 13:45 gives 13:00:00Z.
std::string hourText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:00:00Z")).toStdString();
}

// The most seats held at once within each bucket of a range, fed the
// license's grants (+1) and releases (-1) in time order, releases first at
// equal times: a seat handed back and taken at the same instant is never
// counted twice. Holds one number per bucket, whatever the sessions.
class PeakSweep {
public:
    // The number of buckets is rounded up, so a range that is no multiple of the bucket gets a
    // shorter last one: 25 hours in day buckets make 2.
    PeakSweep(qint64 rangeStart, qint64 rangeEnd, qint64 bucket)
        : m_start(rangeStart), m_end(rangeEnd), m_bucket(bucket), m_last(rangeStart),
          m_peaks(static_cast<size_t>((rangeEnd - rangeStart + bucket - 1) / bucket), 0)
    {
    }

    // Credits the old count to the time since the last change, then applies delta. With day
    // buckets, grants at hours 1 and 30 and a release at hour 50 give peaks 1, 2 and 2: the third
    // day still began with two seats held.
    void change(qint64 at, int delta)
    {
        if (at > m_last)
            hold(m_last, at);
        m_held += delta;
        m_last = std::max(m_last, at);
        // A grant's new count is noted at its own moment, without waiting for the next change. A
        // release needs no such step, since a lower count cannot raise a peak.
        if (delta > 0)
            hold(at, at + 1);
    }

    // The peaks, by bucket from the range's start.
    const std::vector<int> &finish()
    {
        // Carries whatever is still held from the last change to the range's end. Calling it again
        // changes nothing, since hold only ever raises a peak.
        hold(m_last, m_end);
        return m_peaks;
    }

    qint64 bucketStart(size_t index) const { return m_start + static_cast<qint64>(index) * m_bucket; }

private:
    // Raises the peak of each bucket that [from, to) touches. from is rounded down to its bucket's
    // start; to is exclusive, so a seat released exactly at midnight does not count in the new
    // day. from must not lie before the range, which the queries ensure by clipping grants to ?1.
    void hold(qint64 from, qint64 to)
    {
        for (qint64 at = m_start + (from - m_start) / m_bucket * m_bucket; at < to && at < m_end; at += m_bucket) {
            int &peak = m_peaks[static_cast<size_t>((at - m_start) / m_bucket)];
            peak = std::max(peak, m_held);
        }
    }

    const qint64 m_start;
    const qint64 m_end;
    const qint64 m_bucket;
    // Up to here the peaks already reflect the seats held.
    qint64 m_last;
    int m_held = 0;
    std::vector<int> m_peaks;
};

// Compact JSON text. Names come from clients and may hold invalid UTF-8, on which dump would throw
// by default; the replace handler puts a replacement character there instead.
QByteArray textOf(const nlohmann::json &value)
{
    return QByteArray::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// One license's part of the report, from its totals and its two sweeps.
nlohmann::json licenseReport(const QString &id, const LicenseTotals &totals, PeakSweep &days, PeakSweep &hours)
{
    // Finishes both sweeps, so it must come after the license's last change.
    nlohmann::json perDay = nlohmann::json::array();
    const std::vector<int> &dayPeaks = days.finish();
    for (size_t i = 0; i < dayPeaks.size(); ++i)
        perDay.push_back({{"day", dayText(days.bucketStart(i))}, {"peak", dayPeaks[i]}});
    // Hours without a held seat are left out, while days are listed even with a peak of 0. A range
    // of 800 days has 19200 hours, most of them possibly idle.
    nlohmann::json perHour = nlohmann::json::array();
    const std::vector<int> &hourPeaks = hours.finish();
    for (size_t i = 0; i < hourPeaks.size(); ++i) {
        if (hourPeaks[i] > 0)
            perHour.push_back({{"hour", hourText(hours.bucketStart(i))}, {"peak", hourPeaks[i]}});
    }
    return {{"id", id.toStdString()},
            {"seatHours", totals.seatMs / msPerHour},
            {"distinctClients", totals.distinct.clients},
            {"distinctHosts", totals.distinct.hosts},
            {"distinctUsers", totals.distinct.users},
            {"peakPerDay", perDay},
            {"peakPerHour", perHour}};
}

// The sessions a report covers: those overlapping [?1, ?2), open ones ending
// at ?3 (now), of license ?4 where one is asked for. The two forms let
// SQLite use the index that fits.
QByteArray sessionsIn(const UsageQuery &query)
{
    // Both comparisons are strict: a session released exactly at ?1 or granted exactly at ?2 is
    // outside. The test on ?4 in the first form holds whenever that form is chosen, and keeps the
    // parameter in the text so that both forms take the same four bounds.
    return query.license.isEmpty() ? "FROM sessions WHERE granted_at < ?2 AND COALESCE(released_at, ?3) > ?1 AND ?4 = ''"
                                   : "FROM sessions WHERE license_id = ?4 AND granted_at < ?2 AND COALESCE(released_at, ?3) > ?1";
}

// When a session stops counting in the peaks: at its release, clipped to the
// range, but not before the millisecond after its grant. A release sorts
// before a grant at the same moment, so a seat taken and handed back within
// one millisecond would otherwise never count as held.
const QByteArray peakReleaseAt = "MIN(MAX(COALESCE(released_at, ?3), granted_at + 1), ?2)";

} // namespace

qint64 UsageQuery::startMs() const
{
    return dayStartMs(from);
}

// Exclusive: the midnight after the last day, so that day counts in full. With from and to on the
// same day the range is 86400000 ms.
qint64 UsageQuery::endMs() const
{
    return dayStartMs(to.addDays(1));
}

// Use usageQuery only when this returns true: fields are filled as the checks go on, so a refused
// query can leave it partly set.
bool parseUsageQuery(const QString &query, UsageQuery &usageQuery, QString &errorText)
{
    const QUrlQuery items(query);
    // An unknown parameter is refused rather than ignored, so a misspelt filter cannot quietly
    // yield a wider report. The name echoed in the error is cut to 64 characters.
    for (const auto &item : items.queryItems(QUrl::FullyDecoded)) {
        if (item.first != QLatin1String("from") && item.first != QLatin1String("to")
            && item.first != QLatin1String("license") && item.first != QLatin1String("by")
            && item.first != QLatin1String("scope")) {
            errorText = QStringLiteral("unknown parameter '%1'").arg(item.first.left(64));
            return false;
        }
    }
    // Both dates are required: a missing one reads as empty text, which is no valid date.
    for (const char *key : {"from", "to"}) {
        const QString text = items.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
        const QDate date = QDate::fromString(text, Qt::ISODate);
        // Qt's ISO parsing can accept a date with more text behind it, such as a time; the length
        // check leaves just the ten characters of the date.
        if (!date.isValid() || text.size() != 10) {
            errorText = QStringLiteral("'%1' must be a date YYYY-MM-DD").arg(QLatin1String(key));
            return false;
        }
        (qstrcmp(key, "from") == 0 ? usageQuery.from : usageQuery.to) = date;
    }
    // daysTo leaves out the last day, hence >=: a range of 800 days has a distance of 799 and
    // passes, one of 801 has 800 and is refused.
    if (usageQuery.from > usageQuery.to || usageQuery.from.daysTo(usageQuery.to) >= maxReportDays) {
        errorText = QStringLiteral("'from' must not be after 'to', and the range at most %1 days").arg(maxReportDays);
        return false;
    }
    usageQuery.license = items.queryItemValue(QStringLiteral("license"), QUrl::FullyDecoded);
    usageQuery.by = items.queryItemValue(QStringLiteral("by"), QUrl::FullyDecoded);
    const QString scope = items.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded);
    if (!scope.isEmpty() && scope != QLatin1String("node") && scope != QLatin1String("cluster")) {
        errorText = QStringLiteral("'scope' must be node or cluster");
        return false;
    }
    // A missing scope means the same as cluster.
    usageQuery.nodeOnly = scope == QLatin1String("node");
    // readBreakdown relies on this check: it takes any value other than user to mean host.
    if (!usageQuery.by.isEmpty() && usageQuery.by != QLatin1String("user") && usageQuery.by != QLatin1String("host")) {
        errorText = QStringLiteral("'by' must be user or host");
        return false;
    }
    return true;
}

// nowMs is fixed for the report's life, so totals and peaks end a session that is still open at
// the same moment.
UsageReport::UsageReport(const QString &databasePath, const UsageQuery &query, qint64 nowMs,
                         QHash<QString, LicenseRecord> licenses, WorkingHours hours)
    : m_query(query), m_start(query.startMs()), m_end(query.endMs()), m_nowMs(nowMs),
      m_licenses(std::move(licenses)), m_hours(std::move(hours))
{
    m_database.open(databasePath, UsageDatabase::Mode::ReadOnly);
}

UsageReport::~UsageReport() = default;

// The order is that of ?1 to ?4 in sessionsIn and peakReleaseAt; change them together.
QVariantList UsageReport::bounds() const
{
    return {m_start, m_end, m_nowMs, m_query.license};
}

// Everything but the peaks, aggregated in SQL: small whatever the journal.
bool UsageReport::readTotals(QString &errorText)
{
    const QByteArray sessions = sessionsIn(m_query);
    // COUNT(DISTINCT) skips NULL, and NULLIF turns an empty name into NULL, so unnamed holders are
    // not counted as a user or host. holdersOf reads these three columns by position.
    const QByteArray distinctHolders =
        " COUNT(DISTINCT client), COUNT(DISTINCT NULLIF(user, '')), COUNT(DISTINCT NULLIF(host, '')) ";
    // MIN and MAX with two arguments are SQLite's scalar functions and clip each session to the
    // range; SUM adds up what is left. In a range from 0 to 86400000, a session from 82800000 to
    // 90000000 adds 3600000, one seat hour.
    const QByteArray perLicense = "SELECT license_id, SUM(MIN(COALESCE(released_at, ?3), ?2) - MAX(granted_at, ?1)),"
        + distinctHolders + sessions + " GROUP BY license_id";
    // Counted afresh over all the sessions, because the counts per license cannot be added up: a
    // client holding two licenses would count twice.
    const QByteArray clients = "SELECT" + distinctHolders + sessions;
    const auto holdersOf = [](const QVariantList &row, int first) {
        return DistinctHolders{row.value(first).toLongLong(), row.value(first + 1).toLongLong(),
                               row.value(first + 2).toLongLong()};
    };
    std::vector<QVariantList> distinct;
    const bool ok = m_database.each(perLicense.constData(), bounds(),
                                    [this, &holdersOf](const QVariantList &row) {
                                        m_totals[row[0].toString()] = {row[1].toDouble(), holdersOf(row, 2)};
                                        return true;
                                    })
        && m_database.exec(clients.constData(), bounds(), &distinct)
        && m_database.each("SELECT at / 86400000, product, COUNT(*) FROM denials WHERE at >= ?1 AND at < ?2"
                           " GROUP BY 1, 2 ORDER BY 1, 2",
                           {m_start, m_end}, [this](const QVariantList &row) {
                               // The query's integer division numbers days from the epoch, and
                               // multiplying back gives that day's midnight. Denials store a
                               // product but no license, so they are not narrowed when the query
                               // names a license.
                               m_denials.push_back({{"day", dayText(row[0].toLongLong() * UsageJournal::msPerDay)},
                                                    {"product", row[1].toString().toStdString()},
                                                    {"count", row[2].toLongLong()}});
                               return true;
                           });
    if (!ok) {
        errorText = m_database.errorText();
        return false;
    }
    if (!distinct.empty())
        m_distinct = holdersOf(distinct.front(), 0);
    return m_query.by.isEmpty() || readBreakdown(errorText);
}

// Per user or host: seat time and denials summed, and the most seats held at
// once, from the grants and releases as a running sum in name and time order
// (a release before a grant at the same moment).
bool UsageReport::readBreakdown(QString &errorText)
{
    // One of two column names, never text from the request.
    const QByteArray name = "COALESCE(" + QByteArray(m_query.by == QLatin1String("user") ? "user" : "host") + ", '')";
    const QByteArray sessions = sessionsIn(m_query);
    const QByteArray seats = "SELECT " + name + ", SUM(MIN(COALESCE(released_at, ?3), ?2) - MAX(granted_at, ?1)) "
        + sessions + " GROUP BY 1";
    // Each session becomes +1 at its grant and -1 at its release, and the highest running sum is
    // the peak. Sessions from 10 to 20 and from 20 to 30 sort as +1, -1, +1, -1 and sum to 1, 0,
    // 1, 0: a peak of 1, not 2.
    const QByteArray peaks = "SELECT name, MAX(running) FROM (SELECT name, SUM(delta) OVER (PARTITION BY name ORDER BY"
                             " t, delta ROWS UNBOUNDED PRECEDING) AS running FROM (SELECT "
        + name + " AS name, MAX(granted_at, ?1) AS t, 1 AS delta " + sessions + " UNION ALL SELECT " + name
        + ", " + peakReleaseAt + ", -1 " + sessions + ")) GROUP BY name";
    const QByteArray denials = "SELECT " + name + ", COUNT(*) FROM denials WHERE at >= ?1 AND at < ?2 GROUP BY 1";
    // The three queries meet here by name. One that appears in just some of them keeps zeros
    // elsewhere, such as a user who was denied but never held a seat.
    std::map<QString, std::array<double, 3>> rows; // seat ms, peak, denials
    const auto into = [&rows](int column) {
        return [&rows, column](const QVariantList &row) {
            rows[row[0].toString()][static_cast<size_t>(column)] = row[1].toDouble();
            return true;
        };
    };
    if (!m_database.each(seats.constData(), bounds(), into(0)) || !m_database.each(peaks.constData(), bounds(), into(1))
        || !m_database.each(denials.constData(), {m_start, m_end}, into(2))) {
        errorText = m_database.errorText();
        return false;
    }
    for (const auto &row : rows) {
        m_breakdown.push_back({{"name", row.first.toStdString()},
                               {"seatHours", row.second[0] / msPerHour},
                               {"peak", static_cast<qint64>(row.second[1])},
                               {"denials", static_cast<qint64>(row.second[2])}});
    }
    return true;
}

// The same members as ever, in the same order; the licenses go out one at a
// time, each swept from the grants and releases as SQLite sorts them.
bool UsageReport::write(const std::function<bool(const QByteArray &)> &send, QString &errorText)
{
    // The JSON is put together by hand so that it can go out in parts. Its members are in
    // alphabetical order, and a new one has to be placed accordingly.
    const auto text = textOf;
    const QByteArray breakdown = m_query.by.isEmpty() ? QByteArray()
        : "\"breakdown\": " + text(m_breakdown) + ",\n\"by\": " + text(m_query.by.toStdString()) + ",\n";
    if (!send("{" + breakdown + "\"denialsPerDay\": " + text(m_denials) + ",\n\"distinctClients\": " + QByteArray::number(m_distinct.clients)
              + ",\n\"distinctHosts\": " + QByteArray::number(m_distinct.hosts) + ",\n\"distinctUsers\": "
              + QByteArray::number(m_distinct.users)
              + ",\n\"from\": " + text(m_query.from.toString(Qt::ISODate).toStdString()) + ",\n\"license\": "
              + text(m_query.license.toStdString()) + ",\n\"licenses\": ["))
        return false;
    // Sorting by license keeps its rows together, which the flush at each change of license needs;
    // then time, then delta, puts -1 before +1 at equal times, as PeakSweep expects.
    const QByteArray changes = "SELECT license_id, MAX(granted_at, ?1), 1 " + sessionsIn(m_query)
        + " UNION ALL SELECT license_id, " + peakReleaseAt + ", -1 " + sessionsIn(m_query)
        + " ORDER BY 1, 2, 3";
    const ReportRange range{m_start, m_end, m_nowMs};
    const std::vector<std::pair<qint64, qint64>> working = m_hours.spans(m_start, range.countedUntilMs());
    SeatNeeds needs(m_database, range, m_hours);
    QString license;
    std::unique_ptr<PeakSweep> days, hours;
    std::unique_ptr<SeatHistory> history;
    bool first = true;
    QString needsError;
    // Completes the current license and sends it; does nothing before the first row, when there
    // are no sweeps yet. It returns false if describe fails or the receiver refuses, and
    // needsError tells the two apart.
    const auto flush = [&] {
        if (!days)
            return true;
        nlohmann::json part = licenseReport(license, m_totals[license], *days, *hours);
        history->finish(range.countedUntilMs());
        // A license found in the journal may no longer be loaded; describe then gets a null
        // pointer.
        const auto loaded = m_licenses.constFind(license);
        if (!needs.describe(license, loaded == m_licenses.constEnd() ? nullptr : &*loaded, *history, part, needsError))
            return false;
        // The comma goes before each license but the first, since it is not known here whether
        // another follows.
        const QByteArray text = (first ? "\n" : ",\n") + textOf(part);
        first = false;
        return send(text);
    };
    bool sent = true;
    const bool read = m_database.each(changes.constData(), bounds(), [&](const QVariantList &row) {
        // A different id means the previous license has had its last row: send it, then start new
        // sweeps from zero.
        if (!days || row[0].toString() != license) {
            if (!(sent = flush()))
                return false;
            license = row[0].toString();
            days = std::make_unique<PeakSweep>(m_start, m_end, UsageJournal::msPerDay);
            hours = std::make_unique<PeakSweep>(m_start, m_end, msPerHour);
            history = std::make_unique<SeatHistory>(m_start, working);
        }
        days->change(row[1].toLongLong(), row[2].toInt());
        hours->change(row[1].toLongLong(), row[2].toInt());
        history->change(row[1].toLongLong(), row[2].toInt());
        return true;
    });
    // needsError is tested first because sent is false in that case too. With sent still true, the
    // database itself stopped the reading.
    if (!read) {
        errorText = !needsError.isEmpty() ? needsError
            : sent                       ? m_database.errorText()
                                         : QStringLiteral("the client went away");
        return false;
    }
    // No further row follows the last license to trigger its flush, so it goes out here. Without
    // any rows the array stays empty.
    if (!flush()) {
        errorText = needsError.isEmpty() ? QStringLiteral("the client went away") : needsError;
        return false;
    }
    const QByteArray nodes = m_nodes.is_null() ? QByteArray() : ",\n\"nodes\": " + text(m_nodes);
    return send("\n]" + nodes + ",\n\"to\": " + text(m_query.to.toString(Qt::ISODate).toStdString()) + "\n}\n");
}

// The order must match what row writes. write sends the rows alone, without this line.
const char SessionsExport::header[] =
    "user,host,address,license,product,version,node,start,end,seconds,ended\r\n";

SessionsExport::SessionsExport(const QString &databasePath, const UsageQuery &query, qint64 nowMs, const QString &node,
                               NodeColumn nodeColumn)
    : m_query(query), m_start(query.startMs()), m_end(query.endMs()), m_nowMs(nowMs), m_node(node),
      m_nodeColumn(nodeColumn)
{
    m_open = m_database.open(databasePath, UsageDatabase::Mode::ReadOnly);
}

SessionsExport::~SessionsExport() = default;

bool SessionsExport::isOpen(QString &errorText) const
{
    if (!m_open)
        errorText = m_database.errorText();
    return m_open;
}

// Times in UTC to the millisecond; the seconds those within the range (a
// session still held counts up to now, and has no end).
QByteArray SessionsExport::row(const QVariantList &session) const
{
    // Reads session by the column positions of the SELECT in write: 0 to 5 are texts, 6 the grant,
    // 7 the release, 8 its cause and 9 the node.
    const auto time = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")).toUtf8();
    };
    const qint64 granted = session[6].toLongLong();
    const bool held = session[7].isNull();
    const qint64 released = held ? m_nowMs : session[7].toLongLong();
    // Start and end are printed in full but the seconds are clipped: a session from 23:50 to
    // 00:10, in a range starting at that midnight, shows 600.000. The 0 keeps a release dated
    // before its grant from giving a negative time.
    const qint64 within = std::max<qint64>(0, std::min(released, m_end) - std::max(granted, m_start));
    QByteArray line;
    for (int column = 0; column < 6; ++column)
        line += csvText(session[column].toString()) + ',';
    line += csvText(session[9].toString()) + ',' + time(granted) + ',' + (held ? QByteArray() : time(released)) + ','
        + QByteArray::number(within / 1000.0, 'f', 3) + ',' + csvText(held ? QStringLiteral("held") : session[8].toString())
        + "\r\n";
    return line;
}

// Rows gather in m_piece and go out once it reaches pieceSize, so a piece may run over by part of
// a row. What is left stays for the next add or for finish.
bool PieceSender::add(UsageDatabase &database, const char *sql, const QVariantList &values,
                      const std::function<QByteArray(const QVariantList &)> &text, QString &errorText)
{
    bool sent = true;
    const bool read = database.each(sql, values, [&](const QVariantList &row) {
        m_piece += text(row);
        if (m_piece.size() < pieceSize)
            return true;
        sent = m_send(m_piece);
        m_piece.clear();
        return sent;
    });
    // each returns false both for a database error and for a stop asked by the callback; sent
    // tells which it was.
    if (!read)
        errorText = sent ? database.errorText() : QStringLiteral("the client went away");
    return read;
}

// Needed after the last add, or the rows below pieceSize are lost. With nothing left it sends
// nothing and succeeds.
bool PieceSender::finish()
{
    return m_piece.isEmpty() || m_send(m_piece);
}

bool SessionsExport::write(const std::function<bool(const QByteArray &)> &send, QString &errorText)
{
    // FromRows needs a sessions table with a node column, which the one UsageJournal creates does
    // not have. Otherwise ?5 puts the same m_node on each row. Either way it is column 9 for row.
    const QByteArray node = m_nodeColumn == NodeColumn::FromRows ? ", node " : ", ?5 ";
    const QByteArray sql = "SELECT COALESCE(user, ''), COALESCE(host, ''), client, license_id, product, version,"
                           " granted_at, released_at, COALESCE(release_cause, '')"
        + node + sessionsIn(m_query) + " ORDER BY granted_at";
    PieceSender sender(send);
    return sender.add(m_database, sql.constData(), {m_start, m_end, m_nowMs, m_query.license, m_node},
                      [this](const QVariantList &session) { return row(session); }, errorText)
        && sender.finish();
}

} // namespace LicenseServer
