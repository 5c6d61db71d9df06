/*
 * Finds the licenses close to or past their end and logs a line for each, at most once a day. The
 * watch fetches the current licenses on each check, sorts them and passes them to the warnings,
 * which remember by license id the day they last spoke. That memory has no lock, so checks must
 * not run at the same time.
 */
#include "licenses/ExpiryWarnings.h"

#include <QDebug>

#include <algorithm>

namespace LicenseServer {

QStringList ExpiryWarnings::due(const QList<LicenseRecord> &licenses, const QDate &today)
{
    QStringList lines;
    for (const LicenseRecord &license : licenses) {
        const std::optional<qint64> days = license.daysLeft(today);
        // An absent day count must be ruled out before it is read. 31 days left is skipped, 30 is
        // due, and so is -5, after the end. An id not warned about yet gives a null date, which
        // never equals a valid today.
        if (license.isNodelocked() || !days || *days > warningDays || m_warnedOn.value(license.id()) == today)
            continue;
        m_warnedOn.insert(license.id(), today);
        lines << line(license, *days);
    }
    return lines;
}

QString ExpiryWarnings::line(const LicenseRecord &license, qint64 daysLeft) const
{
    const QString name = QStringLiteral("License %1 (%2 %3)").arg(license.id(), license.product(), license.version());
    const QString end = isoDateText(license.expirationDate());
    if (daysLeft > 1)
        return QStringLiteral("%1 expires on %2: %3 days left").arg(name, end).arg(daysLeft);
    if (daysLeft == 1)
        return QStringLiteral("%1 expires on %2: 1 day left").arg(name, end);
    if (daysLeft == 0)
        return QStringLiteral("%1 expires on %2: this is its last day").arg(name, end);
    return QStringLiteral("%1 expired on %2; %3").arg(name, end,
                                                       m_refuseExpired ? QStringLiteral("its seats are refused")
                                                                       : QStringLiteral("it is still served"));
}

ExpiryWatch::ExpiryWatch(bool refuseExpired, std::function<QList<LicenseRecord>()> licenses, QObject *parent)
    : QObject(parent), m_warnings(refuseExpired), m_licenses(std::move(licenses))
{
    // The first tick comes an hour after construction, so an earlier warning needs a direct call
    // to check(). Most ticks log nothing, since due() leaves out what it has already returned that
    // day.
    m_timer.setInterval(3600 * 1000);
    connect(&m_timer, &QTimer::timeout, this, &ExpiryWatch::check);
    m_timer.start();
}

void ExpiryWatch::check()
{
    QList<LicenseRecord> licenses = m_licenses();
    // Sorted by id because due() keeps the order it is given, so the log reads the same way each
    // time.
    std::sort(licenses.begin(), licenses.end(),
              [](const LicenseRecord &a, const LicenseRecord &b) { return a.id() < b.id(); });
    for (const QString &line : m_warnings.due(licenses, QDate::currentDate()))
        qWarning().noquote() << line;
}

} // namespace LicenseServer
