#include "usage/SeatNeeds.h"

#include "usage/SeatDemand.h"
#include "usage/UsageDatabase.h"

#include <QDateTime>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace LicenseServer {

namespace {

constexpr double msPerHour = 3600000.0;
// A waiter's leaving the line and the grant or denial it led to are written
// a moment apart.
constexpr qint64 linkSlackMs = 2000;
// How long a request that got no seat would have held one, when no session
// of the range tells.
constexpr qint64 fallbackHoldMs = 3600000;

std::string secondText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toStdString();
}

nlohmann::json ratio(double part, double whole)
{
    return whole > 0 ? nlohmann::json(part / whole) : nlohmann::json(nullptr);
}

// The waits that ended in the line, by who waited, with when each left and
// when it came: a grant or a denial that follows one is the same request.
class WaitsLeft {
public:
    void add(const QString &who, qint64 leftMs, qint64 queuedMs) { m_waits[who].push_back({leftMs, queuedMs}); }

    // When the request that ended at atMs came into the line; 0 when it
    // did not wait. Each wait is taken once.
    qint64 take(const QString &who, qint64 atMs)
    {
        auto found = m_waits.find(who);
        if (found == m_waits.end())
            return 0;
        for (auto wait = found->second.begin(); wait != found->second.end(); ++wait) {
            if (wait->first <= atMs && wait->first >= atMs - linkSlackMs) {
                const qint64 queued = wait->second;
                found->second.erase(wait);
                return queued;
            }
        }
        return 0;
    }

private:
    std::unordered_map<QString, std::vector<std::pair<qint64, qint64>>> m_waits;
};

QString whoOf(const QVariantList &row, int first)
{
    return row[first].toString() + QLatin1Char('\n') + row[first + 1].toString() + QLatin1Char('\n')
        + row[first + 2].toString() + QLatin1Char('\n') + row[first + 3].toString();
}

QString seatsText(int seats)
{
    return seats == 1 ? QStringLiteral("1 seat") : QStringLiteral("%1 seats").arg(seats);
}

nlohmann::json outcomeJson(const WhatIfOutcome &outcome)
{
    return {{"seats", outcome.seats},
            {"servedAtOnce", outcome.servedAtOnce},
            {"denied", outcome.denied},
            {"waited", outcome.waited},
            {"longestWaitSeconds", static_cast<double>(outcome.longestWaitMs) / 1000.0},
            {"waitHours", static_cast<double>(outcome.totalWaitMs) / msPerHour}};
}

} // namespace

SeatNeeds::SeatNeeds(UsageDatabase &database, const ReportRange &range, const WorkingHours &hours)
    : m_database(database), m_range(range), m_hours(hours)
{
}

bool SeatNeeds::describe(const QString &licenseId, const LicenseRecord *license, const SeatHistory &history,
                         nlohmann::json &report, QString &errorText)
{
    const int peak = history.peak();
    report["peak"] = {{"seats", peak},
                      {"at", peak > 0 ? nlohmann::json(secondText(history.peakAtMs())) : nlohmann::json(nullptr)},
                      {"hoursAtPeak", peak > 0 ? static_cast<double>(history.msWithAtLeast(peak)) / msPerHour : 0.0}};
    report["deniedDemand"] = nullptr;
    report["hoursAtFull"] = nullptr;
    report["utilisation"] = nullptr;
    report["whatIf"] = nullptr;
    if (!license)
        return true;

    const int owned = license->count(); // 0: no limit
    if (owned > 0) {
        const double ownedMs = static_cast<double>(owned)
            * static_cast<double>(std::max<qint64>(0, m_range.countedUntilMs() - m_range.fromMs));
        report["hoursAtFull"] = static_cast<double>(history.msWithAtLeast(owned)) / msPerHour;
        report["utilisation"] = {{"seats", owned},
                                 {"overall", ratio(history.heldMs(), ownedMs)},
                                 {"workingHours", ratio(history.heldWorkingMs(), owned * static_cast<double>(history.workingMs()))},
                                 {"workingHoursText", m_hours.text().toStdString()}};
    }

    SeatDemand demand;
    qint64 assumedHold = 0;
    nlohmann::json denied;
    if (!readDemand(licenseId, *license, demand, assumedHold, denied, errorText))
        return false;
    report["deniedDemand"] = denied;
    report["whatIf"] = whatIf(demand, owned, assumedHold);
    return true;
}

// Every request of the range: the sessions, the denials for want of a seat
// and the waits that got none; the denied demand besides.
bool SeatNeeds::readDemand(const QString &licenseId, const LicenseRecord &license, SeatDemand &demand,
                           qint64 &assumedHold, nlohmann::json &deniedDemand, QString &errorText)
{
    // The waits first, so that the grants and denials they led to are known.
    const QVariantList byProduct = {m_range.fromMs, m_range.toMs, license.product()};
    WaitsLeft granted, denied;
    std::vector<qint64> holds;
    qint64 waits = 0;
    std::vector<qint64> unservedWaits;
    bool ok = m_database.each(
        "SELECT queued_at, left_at, COALESCE(outcome, ''), client, COALESCE(user, ''), COALESCE(host, ''), version"
        " FROM waits WHERE queued_at >= ?1 AND queued_at < ?2 AND product = ?3",
        byProduct, [&](const QVariantList &row) {
            if (!license.matches(license.product(), row[6].toString()))
                return true;
            ++waits;
            const QString outcome = row[2].toString();
            if (outcome == QLatin1String("granted"))
                granted.add(whoOf(row, 3), row[1].toLongLong(), row[0].toLongLong());
            else if (outcome == QLatin1String("denied"))
                denied.add(whoOf(row, 3), row[1].toLongLong(), row[0].toLongLong());
            if (outcome != QLatin1String("granted"))
                unservedWaits.push_back(row[0].toLongLong());
            return true;
        });
    // Each session, from when it came into the line if it waited.
    ok = ok && m_database.each(
        "SELECT MAX(granted_at, ?1), MIN(COALESCE(released_at, ?3), ?2), client, COALESCE(user, ''),"
        " COALESCE(host, ''), version FROM sessions"
        " WHERE license_id = ?4 AND granted_at < ?2 AND COALESCE(released_at, ?3) > ?1",
        {m_range.fromMs, m_range.toMs, m_range.nowMs, licenseId}, [&](const QVariantList &row) {
            const qint64 grantedAt = row[0].toLongLong();
            const qint64 queuedAt = granted.take(whoOf(row, 2), grantedAt);
            const qint64 hold = std::max<qint64>(0, row[1].toLongLong() - grantedAt);
            holds.push_back(hold);
            demand.add({queuedAt > 0 ? queuedAt : grantedAt, hold, queuedAt > 0});
            return true;
        });
    std::vector<QVariantList> denials;
    ok = ok && m_database.each(
        "SELECT at, client, COALESCE(user, ''), COALESCE(host, ''), version FROM denials"
        " WHERE at >= ?1 AND at < ?2 AND product = ?3 AND reason = 'all_taken'",
        byProduct, [&](const QVariantList &row) {
            if (license.matches(license.product(), row[4].toString()))
                denials.push_back(row);
            return true;
        });
    if (!ok) {
        errorText = m_database.errorText();
        return false;
    }

    // Requests that got no seat would have held one as long as the
    // sessions of the range did, taken at their median.
    assumedHold = fallbackHoldMs;
    if (!holds.empty()) {
        std::nth_element(holds.begin(), holds.begin() + static_cast<ptrdiff_t>(holds.size() / 2), holds.end());
        assumedHold = holds[holds.size() / 2];
    }
    std::set<QString> usersDenied;
    for (const QVariantList &row : denials) {
        if (!row[2].toString().isEmpty())
            usersDenied.insert(row[2].toString());
        // A denial at the end of a wait is that wait's request, counted below.
        if (denied.take(whoOf(row, 1), row[0].toLongLong()) == 0)
            demand.add({row[0].toLongLong(), assumedHold, false});
    }
    for (qint64 queuedAt : unservedWaits)
        demand.add({queuedAt, assumedHold, true});

    deniedDemand = {{"denials", static_cast<qint64>(denials.size())},
                    {"waits", waits},
                    {"distinctUsersDenied", static_cast<qint64>(usersDenied.size())}};
    return true;
}

nlohmann::json SeatNeeds::whatIf(SeatDemand &demand, int owned, qint64 assumedHoldMs)
{
    const int for95 = demand.seatsFor(0.95);
    const int for99 = demand.seatsFor(0.99);
    // Around the count owned; for a license without a limit, around what
    // would have served nearly all.
    const int middle = owned > 0 ? owned : for99;
    nlohmann::json outcomes = nlohmann::json::array();
    for (int seats = std::max(1, middle - 2); seats <= middle + 2; ++seats)
        outcomes.push_back(outcomeJson(demand.replay(seats)));
    QString advice;
    if (demand.requests() == 0)
        advice = QStringLiteral("No requests in this range.");
    else
        advice = QStringLiteral("%1 would have served 95 % of requests at once, %2 99 %%3.")
                     .arg(seatsText(for95), seatsText(for99),
                          owned > 0 ? QStringLiteral("; %1 owned").arg(seatsText(owned)) : QString());
    return {{"requests", demand.requests()},
            {"assumedHoldSeconds", static_cast<double>(assumedHoldMs) / 1000.0},
            {"seatsFor95", for95},
            {"seatsFor99", for99},
            {"outcomes", outcomes},
            {"advice", advice.toStdString()}};
}

} // namespace LicenseServer
