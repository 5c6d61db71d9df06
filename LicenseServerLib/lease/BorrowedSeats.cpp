/*
 * Keeps seats that are lent out for a fixed time, each under a certificate, and mirrors them in a
 * JSON state file so that a restart can take them again. Lending moves a seat the pool has already
 * granted into the list; giving back, or the periodic sweep once its time is over, takes it off
 * the list and then releases it to the pool. Each save rewrites the whole file from the list, so
 * restore() has to run before the first lend or the saved seats would be overwritten. One mutex
 * guards the list and a second one orders the file writes.
 */
#include "lease/BorrowedSeats.h"

#include "base/Logging.h"
#include "licenses/LicenseSignature.h"
#include "licenses/LicenseStore.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace LicenseServer {

namespace {

// A seat whose time is over can stay taken for about this much longer, until the next sweep finds
// it.
constexpr int sweepIntervalMs = 1000;
// A state file lists at most this many seats; anything longer is not ours.
constexpr int maxSavedSeats = 1000000;

// Qt::ISODate writes whole seconds: an end of 10:00:00.750 UTC is saved as 10:00:00Z, so a
// restored seat can end up to a second earlier than it did before the restart.
QString utcText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODate);
}

// restore() looks the values up by these same keys and reads a missing one as an empty string, so
// a key changed here must change there too.
QJsonObject savedSeat(const LeaseGranted &granted, const QDateTime &starts, const QDateTime &ends,
                      const QString &certificate)
{
    const Holder &holder = granted.holder;
    return {{QStringLiteral("license"), granted.license.id()}, {QStringLiteral("lease"), holder.leaseId},
            {QStringLiteral("product"), granted.product},      {QStringLiteral("version"), granted.version},
            {QStringLiteral("user"), holder.user},             {QStringLiteral("host"), holder.host},
            {QStringLiteral("address"), holder.address},       {QStringLiteral("start"), utcText(starts)},
            {QStringLiteral("end"), utcText(ends)},            {QStringLiteral("certificate"), certificate}};
}

} // namespace

BorrowedSeats::BorrowedSeats(SeatPool &pool, LicenseStore &store, LeaseEvents &events, std::unique_ptr<PrivateKey> key,
                             QString stateFile)
    : m_pool(pool), m_store(store), m_events(events), m_key(std::move(key)), m_stateFile(std::move(stateFile)),
      m_sweeper(std::make_unique<BackgroundLoop>(sweepIntervalMs, [this] { sweep(); }))
{
}

// The sweeper goes first, while the list and the mutexes that sweep() uses still exist.
BorrowedSeats::~BorrowedSeats()
{
    m_sweeper.reset();
}

qint64 BorrowedSeats::allowedSeconds(const LicenseRecord &license, const Holder &holder) const
{
    return borrowSecondsAllowed(m_pool, license, holder);
}

bool BorrowedSeats::lend(const SeatGrant &grant, const LeaseGranted &granted, qint64 seconds, LentSeat &lent,
                         QString &errorText)
{
    // The Revocation lives on the heap, so the pointer in granted and the reference given to the
    // pool stay valid when the Seat itself is moved into the list.
    Seat seat{grant, granted, QDateTime::currentDateTimeUtc(), QDateTime(), QString(), std::make_unique<Revocation>()};
    seat.ends = seat.starts.addSecs(seconds);
    seat.granted.revocation = seat.revocation.get();
    seat.certificate =
        borrowCertificate(*m_key, {grant.license, granted.product, granted.version, granted.holder, seat.starts, seat.ends});
    // Ties the pool's seat to this entry's Revocation in place of the lease's. On failure the
    // entry is not in the list yet, so there is nothing to undo.
    if (!m_pool.rebind(grant, *seat.revocation)) {
        errorText = QStringLiteral("the seat was taken back meanwhile");
        return false;
    }
    // Copied before the move below empties seat; the undo after a failed save also finds the entry
    // by this certificate. The caller must go by the return value, as lent is filled in even when
    // saving fails.
    lent = {seat.certificate, seat.ends};
    // The list node is allocated before the lock is taken; under it, splice only relinks the node.
    std::list<Seat> added;
    added.push_back(std::move(seat));
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_seats.splice(m_seats.end(), added);
    }
    if (save(errorText))
        return true;
    // Not written down, not lent: a restart would hand the seat out again.
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_seats.remove_if([&](const Seat &kept) { return kept.certificate == lent.certificate; });
    }
    m_pool.rebind(grant, *granted.revocation);
    return false;
}

bool BorrowedSeats::giveBack(const QString &certificate, QString &errorText)
{
    std::list<Seat> returned;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        for (auto seat = m_seats.begin(); seat != m_seats.end(); ++seat) {
            if (seat->certificate == certificate) {
                // Whoever takes the entry off the list under the lock is the one to release it, so
                // a sweep at the same moment or a second return of the same certificate cannot
                // release it twice.
                returned.splice(returned.end(), m_seats, seat);
                break;
            }
        }
    }
    if (returned.empty()) {
        errorText = QStringLiteral("No seat is borrowed from this license server under this certificate: it was "
                                   "given back already, its time ran out, or it is not one of this server's.");
        return false;
    }
    release(returned.front(), LeaseEnd::BorrowReturned);
    QString saveError;
    // The seat is back in the pool by now, so a failed save is only logged and the return still
    // succeeds.
    if (!save(saveError))
        qWarning().noquote() << QStringLiteral("Borrowed seats: %1").arg(saveError);
    return true;
}

// Expects a seat already off the list and runs without m_mutex, so the pool and the event
// receivers are not called under that lock.
void BorrowedSeats::release(Seat &seat, LeaseEnd end)
{
    const bool licenseLoaded = m_pool.release(seat.grant);
    m_events.released({seat.grant.serial, seat.granted.holder, seat.grant.license, end, releaseCauseOf(end, !licenseLoaded)});
}

bool BorrowedSeats::save(QString &errorText)
{
    // Held from the snapshot to the commit: otherwise a slower save could put an older list over a
    // newer one. It is taken before m_mutex, which is let go before the disk is touched.
    const std::lock_guard<std::mutex> fileLocker(m_fileMutex);
    QJsonArray saved;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        for (const Seat &seat : m_seats)
            saved.append(savedSeat(seat.granted, seat.starts, seat.ends, seat.certificate));
    }
    // QSaveFile replaces the old file only on commit, so a failed write leaves the previous state
    // whole. The permissions are narrowed before any certificate is written.
    QSaveFile file(m_stateFile);
    if (file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(QJsonDocument(saved).toJson(QJsonDocument::Compact)) >= 0 && file.commit())
        return true;
    errorText = QStringLiteral("cannot write %1: %2").arg(m_stateFile, file.errorString());
    return false;
}

void BorrowedSeats::sweep()
{
    std::list<Seat> ended;
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const std::lock_guard<std::mutex> locker(m_mutex);
        for (auto seat = m_seats.begin(); seat != m_seats.end();) {
            // Fetched before the splice, after which seat belongs to the other list and stepping
            // on from it would leave m_seats.
            const auto next = std::next(seat);
            if (seat->ends <= now)
                ended.splice(ended.end(), m_seats, seat);
            seat = next;
        }
    }
    if (ended.empty())
        return;
    for (Seat &seat : ended)
        release(seat, LeaseEnd::Borrowed);
    QString errorText;
    if (!save(errorText))
        qWarning().noquote() << QStringLiteral("Borrowed seats: %1").arg(errorText);
}

void BorrowedSeats::restore()
{
    QFile file(m_stateFile);
    if (!file.exists())
        return;
    const QByteArray text = file.open(QIODevice::ReadOnly) ? file.read(256 * 1024 * 1024) : QByteArray();
    const QJsonArray saved = QJsonDocument::fromJson(text).array();
    // A plain "[]" is a valid state with no seats and passes; a file that cannot be opened gives
    // empty text and is moved aside like unparsable content.
    if (saved.isEmpty() && !text.trimmed().startsWith('[')) {
        // Kept aside for the administrator, not overwritten by the next borrow.
        const QString aside = m_stateFile + QStringLiteral(".unreadable-")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss"));
        file.close();
        QFile::rename(m_stateFile, aside);
        qWarning().noquote() << QStringLiteral("Borrowed seats: %1 does not read; moved to %2, and no seat in it is "
                                               "taken again")
                                    .arg(m_stateFile, aside);
        return;
    }
    const QHash<QString, LicenseRecord> licenses = m_store.licenses();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    int kept = 0;
    for (int i = 0; i < saved.size() && i < maxSavedSeats; ++i) {
        const QJsonObject entry = saved.at(i).toObject();
        const auto field = [&entry](const char *key) { return entry.value(QLatin1String(key)).toString(); };
        const LicenseRecord license = licenses.value(field("license"));
        const QDateTime ends = QDateTime::fromString(field("end"), Qt::ISODate);
        if (license.id().isEmpty() || !ends.isValid() || ends <= now) {
            logInfoPlain(QStringLiteral("Borrowed seat of license '%1', lease %2, is not taken again: %3")
                             .arg(field("license"), field("lease"),
                                  license.id().isEmpty() ? QStringLiteral("the license is not loaded")
                                                         : QStringLiteral("its time ran out")));
            continue;
        }
        const Holder holder{field("address"), 0, field("user"), field("host"), field("lease")};
        Seat seat{SeatGrant(), LeaseGranted(), QDateTime::fromString(field("start"), Qt::ISODate), ends,
                  field("certificate"), std::make_unique<Revocation>()};
        const Acquisition adopted = m_pool.adopt(license, {field("product"), field("version"), holder}, *seat.revocation);
        // A refused seat is not put in the list, so the next save drops it from the file as well.
        if (adopted.outcome != AcquireOutcome::Granted) {
            qWarning().noquote() << QStringLiteral("Borrowed seat of license '%1', lease %2, until %3: no seat of the "
                                                   "license is free for it; the license has fewer seats than are out")
                                        .arg(license.id(), holder.leaseId, utcText(ends));
            continue;
        }
        // The serial comes from the new grant, as the file holds none.
        seat.grant = adopted.grant;
        seat.granted = {adopted.grant.serial, holder, field("product"), field("version"), license, seat.revocation.get()};
        m_events.granted(seat.granted);
        m_events.borrowed({seat.grant.serial, holder, license, seat.ends});
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_seats.push_back(std::move(seat));
        ++kept;
    }
    // The total counts skipped entries too: of 5 saved, with 1 expired and 1 refused, it logs 3 of
    // the 5.
    logInfoPlain(QStringLiteral("Keeping %1 of the %2 seats borrowed before the last stop").arg(kept).arg(saved.size()));
}

} // namespace LicenseServer
