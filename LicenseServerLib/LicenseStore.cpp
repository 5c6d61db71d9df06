#include "LicenseStore.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace LicenseServer {

namespace {

// An absent date sorts before every real date.
bool expiresEarlier(const LicenseRecord &a, const LicenseRecord &b)
{
    const QDate &left = a.expirationDate();
    const QDate &right = b.expirationDate();
    if (!left.isValid() || !right.isValid())
        return !left.isValid() && right.isValid();
    return left < right;
}

} // namespace

bool LicenseStore::loadDirectory(const QString &directory, QString &errorText)
{
    if (!QFileInfo(directory).isDir()) {
        errorText = QStringLiteral("Directory '%1' does not exist").arg(directory);
        return false;
    }

    // Files are read without the lock so that a slow disk never holds up seats.
    QSet<QString> seenIds;
    for (const QString &path : licenseFiles(directory)) {
        QList<LicenseRecord> records;
        QString fileError;
        if (!loadLicenseFile(path, records, fileError))
            qDebug() << QStringLiteral("Error loading license file %1, ignoring").arg(path);
        for (const LicenseRecord &record : records)
            seenIds.insert(record.id());
    }

    const std::lock_guard<std::mutex> locker(m_mutex);
    for (auto it = m_licenses.begin(); it != m_licenses.end();) {
        if (seenIds.contains(it.key())) {
            ++it;
        } else {
            // Seats still held stay counted under the id, so that a license
            // put back while they are out starts with them in use.
            if (m_seatsInUse.value(it.key()) == 0)
                m_seatsInUse.remove(it.key());
            it = m_licenses.erase(it);
        }
    }
    return true;
}

QStringList LicenseStore::licenseFiles(const QString &directory)
{
    // Hidden entries are not listed; symbolic links to files are.
    const QFileInfoList entries =
        QDir(directory).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    QStringList paths;
    for (const QFileInfo &entry : entries) {
        const QString path = entry.absoluteFilePath();
        if (entry.isFile() && path.endsWith(QLatin1String(".lic")))
            paths << path;
    }
    return paths;
}

bool LicenseStore::loadLicenseFile(const QString &path, QList<LicenseRecord> &records, QString &errorText)
{
    QList<LicenseRecord> read;
    try {
        read = readLicenseFile(path);
    } catch (const LicenseError &error) {
        errorText = error.message();
        return false;
    }
    records.clear();
    for (const LicenseRecord &record : read) {
        addLicense(record);
        records.append(record);
    }
    return true;
}

void LicenseStore::addLicense(const LicenseRecord &record)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_licenses.insert(record.id(), record);
    if (!m_seatsInUse.contains(record.id()))
        m_seatsInUse.insert(record.id(), 0);
}

QHash<QString, LicenseRecord> LicenseStore::licenses() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_licenses;
}

bool LicenseStore::acquireSeat(const QString &product, const QString &version, LicenseRecord &license,
                               AcquireOutcome &outcome)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    std::vector<LicenseRecord> candidates;
    for (const LicenseRecord &record : qAsConst(m_licenses)) {
        if (!record.isNodelocked() && record.matches(product, version))
            candidates.push_back(record);
    }
    if (candidates.empty()) {
        outcome = AcquireOutcome::NoLicense;
        return false;
    }
    std::sort(candidates.begin(), candidates.end(), expiresEarlier);
    for (const LicenseRecord &candidate : candidates) {
        qint32 &inUse = m_seatsInUse[candidate.id()];
        // A count of 0 sets no limit. After a reload lowered the count, inUse
        // may stand above it: no seat is taken back, none is granted either.
        if (candidate.count() == 0 || inUse < candidate.count()) {
            ++inUse;
            license = candidate;
            outcome = AcquireOutcome::Granted;
            return true;
        }
    }
    outcome = AcquireOutcome::AllTaken;
    return false;
}

bool LicenseStore::releaseSeat(const QString &id)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const auto it = m_seatsInUse.find(id);
    const bool held = it != m_seatsInUse.end() && it.value() > 0;
    if (held)
        --it.value();
    if (held && m_licenses.contains(id))
        return true;
    // A withdrawn license still counts down the seats it had out, and forgets
    // its id once the last one is back.
    if (held && it.value() == 0)
        m_seatsInUse.erase(it);
    qDebug() << "Looks like license vanished after reloading";
    return false;
}

} // namespace LicenseServer
