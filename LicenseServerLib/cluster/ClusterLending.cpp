/*
 * Lends seats for a set time against signed certificates and ends the loans again. lend() signs
 * with the cluster's key, turns a counted seat's etcd record into one that carries its own end,
 * and remembers the loan in m_lent; giveBack() checks a certificate and deletes that record. A
 * background loop calls tend() each second, which fetches the key, sweeps ended records and
 * compares the rest with m_lent to find loans that are over. m_mutex guards m_key and m_lent and
 * is not held during etcd calls or events. Until learnKey() has succeeded, lend() and giveBack()
 * both refuse.
 */
#include "cluster/ClusterLending.h"

#include "base/Logging.h"
#include "cluster/ClusterRecords.h"
#include "cluster/ClusterSession.h"
#include "cluster/SeatSlots.h"
#include "licenses/LicenseSignature.h"

#include <QDebug>
#include <QJsonObject>

namespace LicenseServer {

namespace {

constexpr int tendIntervalMs = 1000;
constexpr int callBudgetMs = ClusterSession::callBudgetMs;

} // namespace

ClusterLending::ClusterLending(SeatPool &pool, SeatSlots &seatSlots, KeyValueStore &store, LeaseEvents &events,
                               const QByteArray &clusterPrefix)
    : m_pool(pool), m_slots(seatSlots), m_store(store), m_events(events), m_prefix(clusterPrefix),
      m_loop(std::make_unique<BackgroundLoop>(tendIntervalMs, [this] { tend(); }))
{
}

ClusterLending::~ClusterLending()
{
    // The loop calls tend() on this object, so it goes first, while the list and the mutex are
    // still there.
    m_loop.reset();
}

qint64 ClusterLending::allowedSeconds(const LicenseRecord &license, const Holder &holder) const
{
    return borrowSecondsAllowed(m_pool, license, holder);
}

std::shared_ptr<const PrivateKey> ClusterLending::key() const
{
    // The caller gets its own share of the key and can sign or verify with it after the lock is
    // gone.
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_key;
}

// The first node that needs the key makes it; it hangs on no lease, so it
// outlives every node.
void ClusterLending::learnKey()
{
    // Once the key is known, a round of tend() makes no etcd call here; a key replaced in etcd
    // later is not picked up while this node runs.
    if (key())
        return;
    QString errorText;
    const std::unique_ptr<PrivateKey> fresh = PrivateKey::generate(errorText);
    if (!fresh)
        return;
    CreateResult result = CreateResult::Created;
    KeyValue existing;
    const KeyValue made{m_prefix + "/borrow-key", fresh->pem(), 0};
    if (!m_store.createIfAbsent(made, {}, 0, result, existing, callBudgetMs).ok())
        return; // the next round tries again
    // Where another node was first, its key is taken and the one just made is dropped, so that a
    // certificate signed by one node verifies on the others.
    std::shared_ptr<const PrivateKey> learned =
        PrivateKey::fromPem(result == CreateResult::Created ? made.value : existing.value);
    if (!learned) {
        qWarning().noquote() << QStringLiteral("Cluster: %1/borrow-key in etcd is not a key; no seat is lent until it "
                                               "is deleted")
                                    .arg(QString::fromUtf8(m_prefix));
        return;
    }
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_key = std::move(learned);
}

bool ClusterLending::lend(const SeatGrant &grant, const LeaseGranted &granted, qint64 seconds, LentSeat &lent,
                          QString &errorText)
{
    const std::shared_ptr<const PrivateKey> signer = key();
    if (!signer) {
        errorText = QStringLiteral("the cluster's borrow key is not known yet: etcd has not answered");
        return false;
    }
    Lent seat{grant, granted, QDateTime(), QString(), QByteArray(), std::make_unique<Revocation>()};
    const QDateTime starts = QDateTime::currentDateTimeUtc();
    seat.ends = starts.addSecs(seconds);
    // The Revocation lives on the heap, so this pointer stays right when the seat is moved into
    // m_lent.
    seat.granted.revocation = seat.revocation.get();
    seat.certificate = borrowCertificate(
        *signer, {grant.license, granted.product, granted.version, granted.holder, starts, seat.ends, grant.claim.key});
    // A counted seat gets its new etcd record first and leaves the pool only once that worked; on
    // failure no loan is remembered. A seat without a count has no record and stays in the pool,
    // bound to the loan's own revocation.
    if (grant.limited) {
        seat.record = lentSeatRecordValue(grant.claim.value, seat.ends, seat.certificate);
        if (!m_slots.lendSlot(grant.license, grant.claim, seat.record)) {
            errorText = QStringLiteral("etcd did not take the lent seat");
            return false;
        }
        // The seat is the cluster's now, counted from its key.
        m_pool.forget(grant);
    } else if (!m_pool.rebind(grant, *seat.revocation)) {
        errorText = QStringLiteral("the seat was taken back meanwhile");
        return false;
    }
    // Copied out before the move below takes the certificate out of seat.
    lent = {seat.certificate, seat.ends};
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_lent.push_back(std::move(seat));
    return true;
}

bool ClusterLending::giveBack(const QString &certificate, QString &errorText)
{
    // This text stands for each refusal below except a failed read, which asks the client to try
    // again, since the seat may well still be lent.
    errorText = QStringLiteral("No seat is borrowed from this cluster under this certificate: it was given back "
                               "already, its time ran out, or it is not one of this cluster's.");
    const std::shared_ptr<const PrivateKey> signer = key();
    const QJsonObject terms = signer ? verifiedBorrowTerms(*signer, certificate) : QJsonObject();
    if (terms.isEmpty())
        return false;
    const QByteArray seatKey = terms.value(QLatin1String("seat")).toString().toUtf8();
    // The terms name the etcd key of a counted seat, so a node that did not lend it can find it
    // too.
    if (seatKey.startsWith(seatsPrefix(m_prefix))) {
        QList<KeyValue> found;
        qint64 revision = 0;
        const KvStatus read = m_store.range(seatKey, false, found, revision, callBudgetMs);
        if (!read.ok()) {
            errorText = QStringLiteral("The cluster did not answer; ask again.");
            return false;
        }
        for (const KeyValue &seat : qAsConst(found)) {
            QString held;
            QDateTime ends;
            bool deleted = false;
            // The record must carry this very certificate, as the slot may have been lent anew
            // under the same key. The delete works only while the value is unchanged, so of two
            // returns at the same time one succeeds and the other is refused.
            if (seat.key == seatKey && readLentSeatRecord(seat.value, held, ends) && held == certificate
                && m_store.deleteIfValue(seat.key, seat.value, deleted, callBudgetMs).ok() && deleted) {
                tend(); // this node's own tells its end at once
                return true;
            }
        }
        return false;
    }
    // A seat of a license without a count, lent from this node alone.
    std::list<Lent> returned;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        for (auto seat = m_lent.begin(); seat != m_lent.end(); ++seat) {
            // An empty record marks a seat without a count. The splice takes it out under the
            // lock, so either this call or tend() tells its end, not both.
            if (seat->record.isEmpty() && seat->certificate == certificate) {
                returned.splice(returned.end(), m_lent, seat);
                break;
            }
        }
    }
    for (Lent &seat : returned)
        tell(seat, LeaseEnd::BorrowReturned);
    return !returned.empty();
}

bool ClusterLending::sweep(QHash<QByteArray, QByteArray> &records)
{
    QList<KeyValue> seats;
    if (!m_slots.allSeats(seats))
        return false;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const KeyValue &seat : qAsConst(seats)) {
        QString certificate;
        QDateTime ends;
        bool deleted = false;
        // A seat that is merely held fails readLentSeatRecord() and stays. An ended one whose
        // delete failed, or that another node deleted first, is kept in records too, so its lender
        // tells the end in a later round.
        if (readLentSeatRecord(seat.value, certificate, ends) && ends <= now
            && m_store.deleteIfValue(seat.key, seat.value, deleted, callBudgetMs).ok() && deleted)
            continue;
        records.insert(seat.key, seat.value);
    }
    return true;
}

void ClusterLending::tend()
{
    learnKey();
    QHash<QByteArray, QByteArray> records;
    const bool read = sweep(records);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::list<Lent> ended;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        for (auto seat = m_lent.begin(); seat != m_lent.end();) {
            // Taken before the splice, after which seat belongs to ended and no longer leads to
            // the rest of m_lent.
            const auto next = std::next(seat);
            // A counted loan is over when its key is missing (value() then gives an empty array)
            // or holds another value. After a failed read nothing is decided about these, while a
            // seat without a count needs only the clock.
            const bool gone = seat->record.isEmpty() ? seat->ends <= now
                                                     : read && records.value(seat->grant.claim.key) != seat->record;
            if (gone)
                ended.splice(ended.end(), m_lent, seat);
            seat = next;
        }
    }
    // A loan until 12:00 that is found gone at 12:01 ends as Borrowed, one found gone at 11:30 as
    // BorrowReturned.
    for (Lent &seat : ended)
        tell(seat, seat.ends <= now ? LeaseEnd::Borrowed : LeaseEnd::BorrowReturned);
}

// Callers take the loan out of m_lent first and hold no lock here. lend() already made the pool
// forget a counted seat, so only the others are released.
void ClusterLending::tell(Lent &lent, LeaseEnd end)
{
    // A lent key went when it was deleted; a seat without a count goes back here.
    const bool licenseLoaded = lent.record.isEmpty() ? m_pool.release(lent.grant) : true;
    m_events.released({lent.grant.serial, lent.granted.holder, lent.grant.license, end, releaseCauseOf(end, !licenseLoaded)});
}

} // namespace LicenseServer
