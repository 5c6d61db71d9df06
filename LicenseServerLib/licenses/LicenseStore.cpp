/*
 * Keeps the loaded licenses and the number of seats in use per license id, and picks the licenses
 * that can serve a request. A directory is taken in two steps: readDirectory collects records and
 * rejections without touching the store's state, then applyDirectory swaps them in under the
 * mutex, so slow file reading never blocks seat counting. Seat counts are kept apart from the
 * licenses and survive a reload, even for a license that was withdrawn while seats were out.
 * Public methods that touch shared state lock m_mutex themselves, so they must not call one
 * another while holding it.
 */
#include "licenses/LicenseStore.h"
#include "licenses/LicenseFile.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace LicenseServer {

namespace {

// A license without an end date never expires: it sorts after every real
// date, so that seats of licenses about to end are used up first.
bool expiresEarlier(const LicenseRecord &a, const LicenseRecord &b)
{
    // The getter returns by value; binding to a const reference keeps that temporary alive to the
    // end of the function.
    const QDate &left = a.expirationDate();
    const QDate &right = b.expirationDate();
    // Two licenses without a date compare false both ways, hence as equal, which the sort needs
    // for a consistent order.
    if (!left.isValid() || !right.isValid())
        return left.isValid() && !right.isValid();
    return left < right;
}

} // namespace

bool LicenseStore::loadDirectory(const QString &directory, const LicenseTrust &trust, QString &errorText)
{
    const DirectoryContents contents = readDirectory(directory, trust);
    // Returns before applyDirectory, so a missing or unreadable directory leaves the licenses
    // already loaded in place.
    if (contents.status != DirectoryContents::Status::Read) {
        errorText = contents.errorText;
        return false;
    }
    applyDirectory(contents);
    return true;
}

DirectoryContents LicenseStore::readDirectory(const QString &directory, const LicenseTrust &trust)
{
    DirectoryContents contents;
    contents.serverId = trust.serverId();
    const QFileInfo info(directory);
    if (!info.isDir()) {
        contents.status = DirectoryContents::Status::Missing;
        contents.errorText = QStringLiteral("Directory '%1' does not exist").arg(directory);
        return contents;
    }
    // An unreadable directory lists as empty: that must not read as "no licenses".
    if (!info.isReadable() || !info.isExecutable()) {
        contents.status = DirectoryContents::Status::Unreadable;
        contents.errorText = QStringLiteral("Directory '%1' cannot be read").arg(directory);
        return contents;
    }
    for (const QString &path : licenseFiles(directory)) {
        QStringList skipped;
        try {
            // When the read throws, nothing is added to records and skipped is still empty, so a
            // file is listed either once as a whole or once for each license left out of it.
            contents.records += readLicenseFile(path, &skipped, &trust);
        } catch (const LicenseError &error) {
            qDebug() << QStringLiteral("Error loading license file %1, ignoring").arg(path);
            qWarning().noquote() << QStringLiteral("License file %1 left out: %2").arg(path, error.message());
            contents.rejected.append({QFileInfo(path).fileName(), error.message()});
        }
        for (const QString &reason : qAsConst(skipped)) {
            qWarning().noquote() << QStringLiteral("License file %1: a license left out: %2").arg(path, reason);
            contents.rejected.append({QFileInfo(path).fileName(), reason});
        }
    }
    return contents;
}

void LicenseStore::applyDirectory(const DirectoryContents &contents)
{
    // Built before the lock is taken, to hold it briefly. Of two records with the same id the
    // later one wins: with the id in both a.lic and b.lic, the one from b.lic stays.
    QHash<QString, LicenseRecord> loaded;
    for (const LicenseRecord &record : contents.records)
        loaded.insert(record.id(), record);

    const std::lock_guard<std::mutex> locker(m_mutex);
    // Must run before m_licenses is replaced, since it compares the old ids with the new ones. An
    // id that is gone is forgotten at once if no seat is out, otherwise by releaseSeat when the
    // last one returns.
    for (auto it = m_licenses.cbegin(); it != m_licenses.cend(); ++it) {
        // Seats still held stay counted under the id, so that a license put
        // back while they are out starts with them in use.
        if (!loaded.contains(it.key()) && m_seatsInUse.value(it.key()) == 0)
            m_seatsInUse.remove(it.key());
    }
    m_licenses = loaded;
    m_rejected = contents.rejected;
    m_serverId = contents.serverId;
    // Gives each loaded license a seat entry without resetting existing counts: a license with 3
    // seats out still has 3 out after a reload.
    for (auto it = m_licenses.cbegin(); it != m_licenses.cend(); ++it) {
        if (!m_seatsInUse.contains(it.key()))
            m_seatsInUse.insert(it.key(), 0);
    }
}

QStringList LicenseStore::licenseFiles(const QString &directory)
{
    // Hidden entries are not listed; symbolic links to files are.
    const QFileInfoList entries =
        QDir(directory).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    QStringList paths;
    for (const QFileInfo &entry : entries) {
        const QString path = entry.absoluteFilePath();
        // The suffix is compared with case, so "a.lic" is taken and "a.LIC" is not.
        if (entry.isFile() && path.endsWith(QLatin1String(".lic")))
            paths << path;
    }
    return paths;
}

void LicenseStore::addLicense(const LicenseRecord &record)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    // Replaces a license with the same id, while its seats in use carry on.
    m_licenses.insert(record.id(), record);
    if (!m_seatsInUse.contains(record.id()))
        m_seatsInUse.insert(record.id(), 0);
}

QHash<QString, LicenseRecord> LicenseStore::licenses() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    // Returns a copy taken under the lock, so the caller can go through it while the store
    // changes.
    return m_licenses;
}

QHash<QString, qint32> LicenseStore::seatsInUse() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_seatsInUse;
}

QString LicenseStore::serverId() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_serverId;
}

QList<RejectedFile> LicenseStore::rejectedFiles() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_rejected;
}

void LicenseStore::setExpiredLicenses(ExpiredLicenses policy)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_expiredLicenses = policy;
}

// Reads the policy without locking, so the caller must hold m_mutex; taking it here would
// deadlock, as std::mutex is not recursive.
bool LicenseStore::isRefused(const LicenseRecord &record) const
{
    return m_expiredLicenses == ExpiredLicenses::Refuse && record.hasExpired(QDate::currentDate());
}

bool LicenseStore::countSeatBelowCount(const QString &id)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const auto license = m_licenses.constFind(id);
    if (license == m_licenses.cend())
        return false;
    // The test and the increment share one lock, so two requests cannot both get the last seat.
    // With a count of 3 and 2 in use this call succeeds and the next fails; a count of 0 always
    // fails here.
    qint32 &inUse = m_seatsInUse[id];
    if (inUse >= license->count())
        return false;
    ++inUse;
    return true;
}

std::vector<LicenseRecord> LicenseStore::candidates(const QString &product, const QString &version) const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return candidatesLocked(product, version);
}

QDate LicenseStore::lastEndOfRefused(const QString &product, const QString &version) const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    // Stays null when no matching license is refused. A refused record has expired and so has a
    // valid date, which makes the comparison sound.
    QDate lastEnd;
    for (const LicenseRecord &record : qAsConst(m_licenses)) {
        if (record.isNodelocked() || !record.matches(product, version) || !isRefused(record))
            continue;
        if (!lastEnd.isValid() || lastEnd < record.expirationDate())
            lastEnd = record.expirationDate();
    }
    return lastEnd;
}

// The caller must hold m_mutex. The result holds copies, so it stays usable after the lock is
// released, though a reload may have changed the store by then.
std::vector<LicenseRecord> LicenseStore::candidatesLocked(const QString &product, const QString &version) const
{
    std::vector<LicenseRecord> candidates;
    for (const LicenseRecord &record : qAsConst(m_licenses)) {
        if (!record.isNodelocked() && record.matches(product, version) && !isRefused(record))
            candidates.push_back(record);
    }
    // Licenses ending in March, never and in January come out as January, March, never.
    std::stable_sort(candidates.begin(), candidates.end(), expiresEarlier);
    return candidates;
}

void LicenseStore::countSeat(const QString &id)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    // Counts without looking at a limit, and starts at 1 for an id that has no entry yet, so seats
    // can be counted for a license that is not loaded.
    ++m_seatsInUse[id];
}

bool LicenseStore::releaseSeat(const QString &id)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const auto it = m_seatsInUse.find(id);
    // Guards both the end iterator and the count, which therefore never drops below 0.
    const bool held = it != m_seatsInUse.end() && it.value() > 0;
    if (held)
        --it.value();
    // True only when a seat was given back to a license that is still loaded.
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
