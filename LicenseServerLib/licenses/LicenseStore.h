#pragma once

#include "licenses/LicenseRecord.h"
#include "licenses/LicenseTrust.h"

#include <QDate>
#include <QHash>
#include <QString>

#include <mutex>
#include <vector>

namespace LicenseServer {

// What an expired license is worth: served as if it were not (as it always
// was), or refused.
enum class ExpiredLicenses { Serve, Refuse };

// A license file that a load left out as a whole, and why.
struct RejectedFile {
    QString fileName;
    QString reason;
};

// What reading a license directory found, gathered without touching a store.
struct DirectoryContents {
    enum class Status { Read, Missing, Unreadable };
    Status status = Status::Read;
    QString errorText;            // for Missing and Unreadable
    QList<LicenseRecord> records; // in reading order: a later record of an id wins
    QList<RejectedFile> rejected;
    QString serverId;             // the id files bound to servers were checked against
};

// The licenses loaded from the license directory, keyed by id, and the seats
// this server handed out per license. Thread-safe; one lock guards both maps,
// so that a seat is counted against the count loaded at that moment.
class LicenseStore {
public:
    LicenseStore() = default;
    LicenseStore(const LicenseStore &) = delete;
    LicenseStore &operator=(const LicenseStore &) = delete;

    // Reloads every *.lic file of the directory: readDirectory, then
    // applyDirectory. Fails when the directory is missing or cannot be read,
    // and then changes nothing.
    bool loadDirectory(const QString &directory, const LicenseTrust &trust, QString &errorText);
    // Reads the directory's license files, on any thread, without the lock;
    // files the trust does not accept are rejected.
    static DirectoryContents readDirectory(const QString &directory, const LicenseTrust &trust = {});
    // Puts what was read in place in one hold of the lock. Seats in use carry
    // over for ids read again; licenses read in no file any more are
    // withdrawn, but the seats their holders still have stay counted until
    // released.
    void applyDirectory(const DirectoryContents &contents);
    void addLicense(const LicenseRecord &record);
    QHash<QString, LicenseRecord> licenses() const;
    // Seats out per license id, withdrawn licenses with seats still out included.
    QHash<QString, qint32> seatsInUse() const;
    // The files the last load left out.
    QList<RejectedFile> rejectedFiles() const;
    // The server id the last load checked bound files against.
    QString serverId() const;

    void setExpiredLicenses(ExpiredLicenses policy);
    // The licenses a seat for product and version may come from, in the order
    // they are tried: the earliest expiry first. Expired ones are left out
    // when they are refused.
    std::vector<LicenseRecord> candidates(const QString &product, const QString &version) const;
    // Why there is no candidate: the latest end date of the refused expired
    // licenses that cover the request; not valid when none covers it.
    QDate lastEndOfRefused(const QString &product, const QString &version) const;
    // Counts a seat of the license while fewer than its loaded count are
    // out. After a reload lowered the count, more may be out: none is taken
    // back, none is counted either.
    bool countSeatBelowCount(const QString &id);
    // Counts a seat whatever the count: one of a license without a limit, or
    // one granted elsewhere (in cluster mode, by etcd).
    void countSeat(const QString &id);
    // False, with a debug line, when the license is no longer loaded or had
    // no seat out.
    bool releaseSeat(const QString &id);
    // The .lic files a load of the directory reads, in reading order.
    static QStringList licenseFiles(const QString &directory);

private:
    std::vector<LicenseRecord> candidatesLocked(const QString &product, const QString &version) const;

    bool isRefused(const LicenseRecord &record) const;

    mutable std::mutex m_mutex;
    ExpiredLicenses m_expiredLicenses = ExpiredLicenses::Serve;
    QHash<QString, LicenseRecord> m_licenses;
    QHash<QString, qint32> m_seatsInUse;
    QList<RejectedFile> m_rejected;
    QString m_serverId;
};

} // namespace LicenseServer
