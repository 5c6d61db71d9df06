/*
 * Turns the text of an office's working hours into time spans, and a stream of grants and releases
 * into the time spent at each seat count. The spans are laid over the calendar day by day and
 * clipped to a range. A history takes such spans, and both change() and finish() credit the time
 * since the last call to the count held until then, so its totals are complete only after
 * finish().
 */
#include "usage/SeatHistory.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace LicenseServer {

namespace {

const QStringList dayNames = QStringLiteral("Mon Tue Wed Thu Fri Sat Sun").split(QLatin1Char(' '));

// QTime knows no 24:00, so that text alone is let through as minute 1440, and a day's hours can
// end at midnight.
bool parseMinute(const QString &text, int &minute)
{
    const QTime time = QTime::fromString(text, QStringLiteral("HH:mm"));
    if (!time.isValid() && text != QLatin1String("24:00"))
        return false;
    minute = time.isValid() ? time.hour() * 60 + time.minute() : 24 * 60;
    return true;
}

} // namespace

bool WorkingHours::parse(const QString &text, WorkingHours &hours, QString &errorText)
{
    static const QRegularExpression form(QStringLiteral("^\\s*(\\S+)\\s+(\\d\\d:\\d\\d)-(\\d\\d:\\d\\d)\\s*$"));
    const QRegularExpressionMatch match = form.match(text);
    WorkingHours parsed;
    std::fill(std::begin(parsed.m_days), std::end(parsed.m_days), false);
    parsed.m_text = text.trimmed();
    bool ok = match.hasMatch() && parseMinute(match.captured(2), parsed.m_startMinute)
        && parseMinute(match.captured(3), parsed.m_endMinute) && parsed.m_startMinute < parsed.m_endMinute;
    // A list may mix names and ranges: 'Mon-Wed,Fri' sets days 0, 1, 2 and 4. A range cannot wrap
    // past Sunday, so 'Sat-Mon' (5 to 0) is refused, as is an unknown name, which gives -1.
    for (const QString &part : match.captured(1).split(QLatin1Char(','))) {
        const QStringList ends = part.split(QLatin1Char('-'));
        const int first = dayNames.indexOf(ends.value(0));
        const int last = ends.size() == 2 ? dayNames.indexOf(ends.value(1)) : first;
        ok = ok && ends.size() <= 2 && first >= 0 && last >= first;
        for (int day = std::max(first, 0); ok && day <= last; ++day)
            parsed.m_days[day] = true;
    }
    if (!ok) {
        errorText = QStringLiteral("'%1' is not working hours such as '%2' (days Mon to Sun as a range or a list,"
                                   " then HH:MM-HH:MM, start before end)")
                        .arg(text.left(64), QLatin1String(defaultText));
        return false;
    }
    hours = parsed;
    return true;
}

std::vector<std::pair<qint64, qint64>> WorkingHours::spans(qint64 fromMs, qint64 toMs) const
{
    std::vector<std::pair<qint64, qint64>> result;
    if (fromMs >= toMs)
        return result;
    const QDate first = QDateTime::fromMSecsSinceEpoch(fromMs).date().addDays(-1);
    const QDate last = QDateTime::fromMSecsSinceEpoch(toMs).date();
    for (QDate day = first; day <= last; day = day.addDays(1)) {
        if (!m_days[day.dayOfWeek() - 1])
            continue;
        const QDateTime midnight(day, QTime(0, 0), Qt::LocalTime);
        const qint64 start = std::max(fromMs, midnight.addSecs(m_startMinute * 60).toMSecsSinceEpoch());
        const qint64 end = std::min(toMs, midnight.addSecs(m_endMinute * 60).toMSecsSinceEpoch());
        if (start < end)
            result.emplace_back(start, end);
    }
    return result;
}

SeatHistory::SeatHistory(qint64 fromMs, std::vector<std::pair<qint64, qint64>> working)
    : m_lastMs(fromMs), m_working(std::move(working))
{
}

void SeatHistory::change(qint64 atMs, int delta)
{
    holdUntil(atMs);
    m_held += delta;
    // Strictly above, so the time kept is when the peak was first reached. With releases fed
    // first, a seat passed on within one millisecond does not count twice.
    if (m_held > m_peak) {
        m_peak = m_held;
        m_peakAtMs = atMs;
    }
}

void SeatHistory::finish(qint64 toMs)
{
    holdUntil(toMs);
}

qint64 SeatHistory::msWithAtLeast(int seats) const
{
    qint64 total = 0;
    for (auto count = m_msAtCount.lower_bound(seats); count != m_msAtCount.end(); ++count)
        total += count->second;
    return total;
}

void SeatHistory::holdUntil(qint64 toMs)
{
    // Time that does not move forward adds nothing, so several changes at one moment only alter
    // the count.
    if (toMs <= m_lastMs)
        return;
    const qint64 span = toMs - m_lastMs;
    const qint64 working = workingOverlap(m_lastMs, toMs);
    m_msAtCount[m_held] += span;
    m_heldMs += static_cast<double>(m_held) * static_cast<double>(span);
    m_heldWorkingMs += static_cast<double>(m_held) * static_cast<double>(working);
    // Counted even while no seat is held: all the working time passed, not seat time.
    m_workingMs += working;
    m_lastMs = toMs;
}

// The spans come in time order and so do the calls: the spans behind are
// passed once.
qint64 SeatHistory::workingOverlap(qint64 fromMs, qint64 toMs)
{
    // A span that ends after fromMs stays current, since the next call may need its rest:
    // 08:00-18:00 split at 12:00 gives 4 hours, then 6.
    while (m_nextSpan < m_working.size() && m_working[m_nextSpan].second <= fromMs)
        ++m_nextSpan;
    qint64 overlap = 0;
    for (size_t i = m_nextSpan; i < m_working.size() && m_working[i].first < toMs; ++i)
        overlap += std::max<qint64>(0, std::min(toMs, m_working[i].second) - std::max(fromMs, m_working[i].first));
    return overlap;
}

} // namespace LicenseServer
