#include "UsageReports.h"

#include "UsageDatabase.h"
#include "UsageJournal.h"
#include "http/HttpConnection.h"

#include <QDateTime>
#include <QSet>
#include <QUrlQuery>

#include <algorithm>
#include <map>

namespace LicenseServer {

namespace {

constexpr qint64 msPerHour = 3600000;
constexpr int maxReportDays = 800;

qint64 dayStartMs(const QDate &day)
{
    return QDateTime(day, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

std::string dayText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).date().toString(Qt::ISODate).toStdString();
}

std::string hourText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:00:00Z")).toStdString();
}

struct Session {
    qint64 start;
    qint64 end;
    QString client;
};

// The most seats held at once within each bucket of the given size.
std::map<qint64, int> peaks(const std::vector<Session> &sessions, qint64 rangeStart, qint64 rangeEnd, qint64 bucket)
{
    // A seat handed back and taken at the same instant is never counted twice.
    std::vector<std::pair<qint64, int>> changes;
    for (const Session &session : sessions) {
        changes.emplace_back(session.start, +1);
        changes.emplace_back(session.end, -1);
    }
    std::sort(changes.begin(), changes.end());
    std::map<qint64, int> result;
    for (qint64 at = rangeStart; at < rangeEnd; at += bucket)
        result[at] = 0;
    int held = 0;
    qint64 last = rangeStart;
    const auto hold = [&](qint64 from, qint64 to) {
        for (qint64 at = rangeStart + (from - rangeStart) / bucket * bucket; at < to && at < rangeEnd; at += bucket)
            result[at] = std::max(result[at], held);
    };
    for (const auto &change : changes) {
        if (change.first > last)
            hold(last, change.first);
        held += change.second;
        last = std::max(last, change.first);
        if (change.second > 0)
            hold(change.first, change.first + 1);
    }
    hold(last, rangeEnd);
    return result;
}

nlohmann::json licenseReport(const QString &id, const std::vector<Session> &sessions, qint64 start, qint64 end)
{
    double seatMs = 0;
    QSet<QString> clients;
    for (const Session &session : sessions) {
        seatMs += static_cast<double>(session.end - session.start);
        clients.insert(session.client);
    }
    nlohmann::json perDay = nlohmann::json::array();
    for (const auto &day : peaks(sessions, start, end, UsageJournal::msPerDay))
        perDay.push_back({{"day", dayText(day.first)}, {"peak", day.second}});
    nlohmann::json perHour = nlohmann::json::array();
    for (const auto &hour : peaks(sessions, start, end, msPerHour)) {
        if (hour.second > 0)
            perHour.push_back({{"hour", hourText(hour.first)}, {"peak", hour.second}});
    }
    return {{"id", id.toStdString()},
            {"seatHours", seatMs / msPerHour},
            {"distinctClients", clients.size()},
            {"peakPerDay", perDay},
            {"peakPerHour", perHour}};
}

} // namespace

bool parseUsageQuery(const QString &query, UsageQuery &usageQuery, QString &errorText)
{
    const QUrlQuery items(query);
    for (const auto &item : items.queryItems(QUrl::FullyDecoded)) {
        if (item.first != QLatin1String("from") && item.first != QLatin1String("to")
            && item.first != QLatin1String("license")) {
            errorText = QStringLiteral("unknown parameter '%1'").arg(item.first.left(64));
            return false;
        }
    }
    for (const char *key : {"from", "to"}) {
        const QString text = items.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid() || text.size() != 10) {
            errorText = QStringLiteral("'%1' must be a date YYYY-MM-DD").arg(QLatin1String(key));
            return false;
        }
        (qstrcmp(key, "from") == 0 ? usageQuery.from : usageQuery.to) = date;
    }
    if (usageQuery.from > usageQuery.to || usageQuery.from.daysTo(usageQuery.to) >= maxReportDays) {
        errorText = QStringLiteral("'from' must not be after 'to', and the range at most %1 days").arg(maxReportDays);
        return false;
    }
    usageQuery.license = items.queryItemValue(QStringLiteral("license"), QUrl::FullyDecoded);
    return true;
}

bool buildUsageReport(const QString &databasePath, const UsageQuery &query, qint64 nowMs, nlohmann::json &report,
                      QString &errorText)
{
    UsageDatabase db;
    const qint64 start = dayStartMs(query.from);
    const qint64 end = dayStartMs(query.to.addDays(1));
    std::vector<QVariantList> sessionRows, denialRows;
    const bool ok = db.open(databasePath, UsageDatabase::Mode::ReadOnly)
        && db.exec("SELECT license_id, client, MAX(granted_at, ?1), MIN(COALESCE(released_at, ?3), ?2) FROM sessions"
                   " WHERE granted_at < ?2 AND COALESCE(released_at, ?3) > ?1 AND (?4 = '' OR license_id = ?4)"
                   " ORDER BY license_id",
                   {start, end, nowMs, query.license}, &sessionRows)
        && db.exec("SELECT at / 86400000, product, COUNT(*) FROM denials WHERE at >= ?1 AND at < ?2"
                   " GROUP BY 1, 2 ORDER BY 1, 2",
                   {start, end}, &denialRows);
    if (!ok) {
        errorText = db.errorText();
        return false;
    }
    std::map<QString, std::vector<Session>> byLicense;
    QSet<QString> clients;
    for (const QVariantList &row : sessionRows) {
        byLicense[row[0].toString()].push_back({row[2].toLongLong(), row[3].toLongLong(), row[1].toString()});
        clients.insert(row[1].toString());
    }
    report = {{"from", query.from.toString(Qt::ISODate).toStdString()},
              {"to", query.to.toString(Qt::ISODate).toStdString()},
              {"license", query.license.toStdString()},
              {"distinctClients", clients.size()},
              {"licenses", nlohmann::json::array()},
              {"denialsPerDay", nlohmann::json::array()}};
    for (const auto &license : byLicense)
        report["licenses"].push_back(licenseReport(license.first, license.second, start, end));
    for (const QVariantList &row : denialRows) {
        report["denialsPerDay"].push_back({{"day", dayText(row[0].toLongLong() * UsageJournal::msPerDay)},
                                           {"product", row[1].toString().toStdString()},
                                           {"count", row[2].toLongLong()}});
    }
    return true;
}

bool respondWithUsage(const HttpRequest &request, HttpConnection &connection, const QString &databasePath,
                      QString &errorText)
{
    const int question = request.path.indexOf(QLatin1Char('?'));
    UsageQuery query;
    QString problem;
    int status = 200;
    nlohmann::json body;
    if (databasePath.isEmpty()) {
        status = 404;
        problem = QStringLiteral("The usage journal is off: set usageDatabase in the configuration");
    } else if (!parseUsageQuery(question < 0 ? QString() : request.path.mid(question + 1), query, problem)) {
        status = 400;
    } else if (!buildUsageReport(databasePath, query, UsageJournal::nowMs(), body, problem)) {
        status = 500;
        problem = QStringLiteral("Cannot read the usage journal: ") + problem;
    }
    if (status != 200)
        body = {{"error", problem.toStdString()}};
    const std::string text = body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return connection.writeResponse(
        makeResponse(status, QStringLiteral("application/json"), QStringLiteral("Close"), QByteArray::fromStdString(text)),
        errorText);
}

} // namespace LicenseServer
