/*
 * Keeps waiters in order of arrival, one line per license, with the same waiter possibly standing
 * in several lines. The lines hold plain pointers that they do not own, so a waiter must leave
 * before it is destroyed. join hands out a rising ticket, which later serves to recognise a waiter
 * met twice and to restore the order across lines.
 */
#include "seats/WaitingLines.h"

#include "base/Wakeup.h"

#include <QSet>

#include <algorithm>

namespace LicenseServer {

bool WaitingLines::join(SeatWaiter &waiter, const QStringList &licenses, int maxLength)
{
    // Every line is checked before any is joined, so a refusal leaves nothing to undo. With
    // maxLength 2, a line of one still takes the waiter and a line of two refuses it.
    for (const QString &license : licenses) {
        if (m_lines.value(license).size() >= maxLength)
            return false;
    }
    waiter.ticket = ++m_lastTicket;
    waiter.licenses = licenses;
    for (const QString &license : licenses)
        m_lines[license].append(&waiter);
    return true;
}

QStringList WaitingLines::leave(SeatWaiter &waiter)
{
    QStringList left;
    for (const QString &license : qAsConst(waiter.licenses)) {
        auto line = m_lines.find(license);
        if (line == m_lines.end() || !line->removeOne(&waiter))
            continue;
        left.append(license);
        // ringFirsts calls first() on each line and isEmpty looks only at the hash, so an emptied
        // line must go.
        if (line->isEmpty())
            m_lines.erase(line);
    }
    // With the list cleared, a second leave finds nothing and returns an empty list.
    waiter.licenses.clear();
    return left;
}

QHash<QString, int> WaitingLines::lengths() const
{
    QHash<QString, int> lengths;
    for (auto line = m_lines.cbegin(); line != m_lines.cend(); ++line)
        lengths.insert(line.key(), line->size());
    return lengths;
}

std::vector<const SeatWaiter *> WaitingLines::waiters() const
{
    std::vector<const SeatWaiter *> all;
    QSet<quint64> seen;
    for (const QList<SeatWaiter *> &line : m_lines) {
        for (const SeatWaiter *waiter : line) {
            if (!seen.contains(waiter->ticket)) {
                seen.insert(waiter->ticket);
                all.push_back(waiter);
            }
        }
    }
    // The hash yields its lines in no set order, so arrival order has to be rebuilt from the
    // tickets.
    std::sort(all.begin(), all.end(), [](const SeatWaiter *a, const SeatWaiter *b) { return a->ticket < b->ticket; });
    return all;
}

std::vector<WaitingEntry> WaitingLines::entries() const
{
    std::vector<WaitingEntry> entries;
    for (auto line = m_lines.cbegin(); line != m_lines.cend(); ++line) {
        int position = 0;
        for (const SeatWaiter *waiter : *line)
            entries.push_back({line.key(), ++position, waiter->product, waiter->holder.user, waiter->holder.host,
                               waiter->holder.address, waiter->since});
    }
    std::sort(entries.begin(), entries.end(), [](const WaitingEntry &a, const WaitingEntry &b) {
        return a.license != b.license ? a.license < b.license : a.position < b.position;
    });
    return entries;
}

// A waiter standing in two lines is rung twice.
void WaitingLines::ringAll() const
{
    for (const QList<SeatWaiter *> &line : m_lines) {
        for (SeatWaiter *waiter : line)
            waiter->wakeup->ring();
    }
}

void WaitingLines::ringFirsts() const
{
    for (const QList<SeatWaiter *> &line : m_lines)
        line.first()->wakeup->ring();
}

} // namespace LicenseServer
