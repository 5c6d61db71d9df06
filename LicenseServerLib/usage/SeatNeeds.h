#pragma once

#include "licenses/LicenseRecord.h"
#include "usage/SeatHistory.h"

#include <nlohmann/json.hpp>

namespace LicenseServer {

class SeatDemand;
class UsageDatabase;

// The range a report covers, to the millisecond: seats held up to now count
// as released now.
struct ReportRange {
    qint64 fromMs = 0;
    qint64 toMs = 0;
    qint64 nowMs = 0;
    qint64 countedUntilMs() const { return std::min(toMs, nowMs); }
};

// How many seats a license needs, from its journal over a range: the exact
// peak, the hours at full, the demand that found no seat, how much of what
// is owned was used, and the demand replayed against a few seat counts
// around the owned one with the fewest that would have served 95 % and 99 %
// of requests at once. license is null for one no longer loaded: its count
// and product are unknown, and only its peak is given.
class SeatNeeds {
public:
    SeatNeeds(UsageDatabase &database, const ReportRange &range, const WorkingHours &hours);

    // history: the license's seats held over the range, finished. The
    // members "deniedDemand", "hoursAtFull", "peak", "utilisation" and
    // "whatIf" of its report; false when the journal cannot be read.
    bool describe(const QString &licenseId, const LicenseRecord *license, const SeatHistory &history,
                  nlohmann::json &report, QString &errorText);

private:
    bool readDemand(const QString &licenseId, const LicenseRecord &license, SeatDemand &demand, qint64 &assumedHold,
                    nlohmann::json &deniedDemand, QString &errorText);
    nlohmann::json whatIf(SeatDemand &demand, int owned, qint64 assumedHoldMs);

    UsageDatabase &m_database;
    const ReportRange m_range;
    const WorkingHours m_hours;
};

} // namespace LicenseServer
