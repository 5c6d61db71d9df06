#pragma once

#include <QString>

#include <map>
#include <utility>
#include <vector>

namespace LicenseServer {

// The hours an office works, in the server's time zone, such as
// "Mon-Fri 08:00-18:00": days as a range or a list of three-letter names,
// then a start and an end within one day.
class WorkingHours {
public:
    static constexpr const char *defaultText = "Mon-Fri 08:00-18:00";

    // errorText says what is wrong.
    static bool parse(const QString &text, WorkingHours &hours, QString &errorText);
    QString text() const { return m_text; }

    // The working spans within [fromMs, toMs), in time order.
    std::vector<std::pair<qint64, qint64>> spans(qint64 fromMs, qint64 toMs) const;

private:
    QString m_text = QLatin1String(defaultText);
    bool m_days[7] = {true, true, true, true, true, false, false}; // Monday first
    int m_startMinute = 8 * 60;
    int m_endMinute = 18 * 60;
};

// How many seats of one license were held over a range, to the millisecond:
// fed its grants (+1) and releases (-1) in time order, releases first at
// equal times. Keeps the time spent at each count, not the sessions.
class SeatHistory {
public:
    // working: the spans of working hours within the range, in time order.
    SeatHistory(qint64 fromMs, std::vector<std::pair<qint64, qint64>> working);

    void change(qint64 atMs, int delta);
    // Counts up to toMs, the range's end or now.
    void finish(qint64 toMs);

    int peak() const { return m_peak; }
    // When the peak was first reached.
    qint64 peakAtMs() const { return m_peakAtMs; }
    // Time spent with at least seats held.
    qint64 msWithAtLeast(int seats) const;
    // Seat time held, in all and within working hours.
    double heldMs() const { return m_heldMs; }
    double heldWorkingMs() const { return m_heldWorkingMs; }
    qint64 workingMs() const { return m_workingMs; }

private:
    void holdUntil(qint64 toMs);
    qint64 workingOverlap(qint64 fromMs, qint64 toMs);

    qint64 m_lastMs;
    int m_held = 0;
    int m_peak = 0;
    qint64 m_peakAtMs = 0;
    std::map<int, qint64> m_msAtCount;
    double m_heldMs = 0;
    double m_heldWorkingMs = 0;
    qint64 m_workingMs = 0;
    std::vector<std::pair<qint64, qint64>> m_working;
    size_t m_nextSpan = 0;
};

} // namespace LicenseServer
