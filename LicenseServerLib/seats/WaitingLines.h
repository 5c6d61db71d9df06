#pragma once

#include "seats/SeatVocabulary.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace LicenseServer {

class Wakeup;

// A request waiting for a seat; lives with its lease while it waits.
struct SeatWaiter {
    QString product; // as asked, matched in full
    QString version;
    Holder holder;
    QDateTime since;
    Wakeup *wakeup = nullptr; // rung when a seat it may take is free
    quint64 ticket = 0;             // the order of arrival, given by the lines
    QStringList licenses;           // the lines it stands in
};

// One waiter as the page shows it: its place in the line of one license.
struct WaitingEntry {
    QString license;
    int position = 0; // 1 is next
    QString product;
    QString user;
    QString host;
    QString address;
    QDateTime since;
};

// One line of waiters per license, first come first served. A waiter stands
// in the line of every license that could serve it. Not locked: its owner
// (the seat pool) guards it.
class WaitingLines {
public:
    bool isEmpty() const { return m_lines.isEmpty(); }
    // False, and no line joined, when one of them holds maxLength already.
    bool join(SeatWaiter &waiter, const QStringList &licenses, int maxLength);
    // Leaves every line; the licenses whose lines it left.
    QStringList leave(SeatWaiter &waiter);
    // The waiters of one license, first come first.
    QList<SeatWaiter *> line(const QString &licenseId) const { return m_lines.value(licenseId); }
    QHash<QString, int> lengths() const;
    // Every waiter once, first come first.
    std::vector<const SeatWaiter *> waiters() const;
    std::vector<WaitingEntry> entries() const;
    void ringAll() const;
    void ringFirsts() const;

private:
    quint64 m_lastTicket = 0;
    QHash<QString, QList<SeatWaiter *>> m_lines; // no empty line is kept
};

} // namespace LicenseServer
