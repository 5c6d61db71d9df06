#pragma once

#include "licenses/LicenseRecord.h"

#include <QDate>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace LicenseServer {

// The warning lines for licenses near or past their end: one per license and
// day, from 30 days before the end on, and every day once it has ended.
// Node-locked licenses are not served here and get none.
class ExpiryWarnings {
public:
    static constexpr qint64 warningDays = 30;

    explicit ExpiryWarnings(bool refuseExpired) : m_refuseExpired(refuseExpired) {}

    // The lines due today that were not given today yet.
    QStringList due(const QList<LicenseRecord> &licenses, const QDate &today);

private:
    QString line(const LicenseRecord &license, qint64 daysLeft) const;

    bool m_refuseExpired;
    QHash<QString, QDate> m_warnedOn; // license id: the day of its last warning
};

// Logs ExpiryWarnings at warning level on the main thread: when asked (after
// each load of the directory) and every hour, so that a new day is noticed.
class ExpiryWatch : public QObject {
public:
    ExpiryWatch(bool refuseExpired, std::function<QList<LicenseRecord>()> licenses, QObject *parent = nullptr);

    void check();

private:
    ExpiryWarnings m_warnings;
    std::function<QList<LicenseRecord>()> m_licenses;
    QTimer m_timer;
};

} // namespace LicenseServer
