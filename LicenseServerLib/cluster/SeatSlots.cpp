#include "cluster/SeatSlots.h"

#include "base/Logging.h"
#include "cluster/ClusterDirectory.h"
#include "cluster/ClusterRecords.h"
#include "licenses/LicenseStore.h"

#include <QRandomGenerator>
#include <QSet>
#include <QUrl>

namespace LicenseServer {

namespace {

constexpr int callBudgetMs = ClusterSession::callBudgetMs;

// Slots tried one after another before the seats are read again: under a
// race each failed try is a seat another node just took.
constexpr int maxCreatesPerRead = 8;

// The slot number at the end of a seat key, or -1 for anything else.
int slotOf(const QByteArray &key, const QByteArray &prefix)
{
    if (!key.startsWith(prefix))
        return -1;
    bool ok = false;
    const int slot = key.mid(prefix.size()).toInt(&ok);
    return ok && slot >= 0 ? slot : -1;
}

} // namespace

SeatSlots::SeatSlots(KeyValueStore &store, ClusterSession &session, const ClusterDirectory &directory,
                     LicenseStore &licenses, SeatView &view, const QByteArray &prefix)
    : m_store(store), m_session(session), m_directory(directory), m_licenses(licenses), m_view(view), m_writes(store),
      m_prefix(prefix)
{
    m_view.setDeletionListener([this](const QByteArray &key, qint64 revision) { keyDeleted(key, revision); });
}

void SeatSlots::keyDeleted(const QByteArray &key, qint64 revision)
{
    int gone = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        gone = takeBackSeats([&](quint64, const HeldSeat &seat) { return seat.key == key && seat.revision < revision; });
    }
    logDeletedKeys(gone);
}

QByteArray SeatSlots::seatPrefix(const QString &licenseId) const
{
    // Encoded, so that an id with a slash cannot read as another id's slot.
    return LicenseServer::seatsPrefix(m_prefix) + QUrl::toPercentEncoding(licenseId) + '/';
}

SlotSource::Take SeatSlots::takeSlot(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation,
                                     SlotClaim &claim, const SlotCheck &check)
{
    const Take take = claimSlot(license, request, revocation, claim, check);
    if (take == Take::Taken)
        m_licenses.countSeat(license.id());
    return take;
}

// Reads the license's seats, then creates the key of a free slot below the
// count. While seats at or above the count are still out (the count was
// lowered), a seat is created only if no seat of the license changed since the
// read, so that racing nodes cannot together exceed the count; the same with
// a check, so that what it was asked about is still so.
SlotSource::Take SeatSlots::claimSlot(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation,
                                      SlotClaim &claim, const SlotCheck &check)
{
    bool unavailable = false;
    const qint64 leaseId = m_session.leaseId();
    quint64 number = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        number = m_nextClaimNumber++;
    }
    if (leaseId == 0)
        return Take::Unavailable;
    const QByteArray prefix = seatPrefix(license.id());
    const QByteArray value = seatRecordValue(m_session.nodeName(), leaseId, request);
    for (int round = 0; round < 3; ++round) {
        QList<KeyValue> seats;
        qint64 revision = 0;
        bool fromView = false;
        // Values only when a check asks who holds them.
        if (!readSeats(license, round == 0, bool(check), seats, revision, fromView))
            return Take::Unavailable;
        QSet<int> taken;
        bool heldAboveCount = false;
        QList<Holder> holders;
        for (const KeyValue &seat : qAsConst(seats)) {
            const int slot = slotOf(seat.key, prefix);
            taken.insert(slot);
            heldAboveCount = heldAboveCount || slot < 0 || slot >= license.count();
            if (check)
                holders.append(holderOf(parseSeatRecord(license.id(), seat.value)));
        }
        // A watch lags behind etcd under load, so the view may still show
        // seats given back meanwhile: a denial is etcd's word, not the view's.
        const bool full = seats.size() >= license.count();
        const bool refused = !full && check && !check(holders);
        if ((full || refused) && fromView)
            continue;
        if (full || refused)
            return full ? Take::Full : Take::Refused;
        const bool guarded = heldAboveCount || check;
        // Starting at a random slot keeps nodes from racing for the same one.
        const int start = static_cast<int>(QRandomGenerator::global()->bounded(license.count()));
        int tries = 0;
        bool readAgain = false;
        for (int i = 0; i < license.count() && tries < maxCreatesPerRead && !readAgain; ++i) {
            const int slot = (start + i) % license.count();
            if (taken.contains(slot))
                continue;
            ++tries;
            const KeyValue seat{prefix + QByteArray::number(slot), value, leaseId};
            if (createSlot(seat, number, {&revocation, request.holder.leaseId}, guarded ? prefix : QByteArray(),
                           revision, claim, readAgain, unavailable))
                return Take::Taken;
            if (unavailable)
                return Take::Unavailable;
        }
    }
    return Take::Full;
}

// A later round reads etcd: the view led to taken slots, a guard that
// failed, or a denial.
bool SeatSlots::readSeats(const LicenseRecord &license, bool first, bool withValues, QList<KeyValue> &seats,
                          qint64 &revision, bool &fromView)
{
    const QByteArray prefix = seatPrefix(license.id());
    fromView = first && m_view.seatsUnder(prefix, seats, revision);
    if (fromView)
        return true;
    const KvStatus read = m_store.range(prefix, !withValues, seats, revision, callBudgetMs);
    if (!read.ok())
        m_session.reportFailure(QStringLiteral("read the seats of license '%1'").arg(license.id()), read);
    return read.ok();
}

// True when the seat is this claim's; readAgain when the guard found a
// change, unavailable when etcd did not answer or the lease went meanwhile.
bool SeatSlots::createSlot(const KeyValue &seat, quint64 number, const Owner &owner, const QByteArray &guardPrefix,
                           qint64 guardRevision, SlotClaim &claim, bool &readAgain, bool &unavailable)
{
    CreateResult result = CreateResult::Created;
    KeyValue existing;
    // Creates without a guard go out together with other connections' writes.
    const KvStatus created = guardPrefix.isEmpty()
        ? m_writes.create(seat, result, existing, callBudgetMs)
        : m_store.createIfAbsent(seat, guardPrefix, guardRevision, result, existing, callBudgetMs);
    if (!created.ok()) {
        m_session.reportFailure(QStringLiteral("create a seat"), created);
        unavailable = true;
        return false;
    }
    readAgain = result == CreateResult::GuardChanged;
    // What the create found is known before the watch brings it.
    if (result == CreateResult::Created)
        m_view.noteWritten(seat.key, seat.value, created.revision);
    else if (result == CreateResult::Exists)
        m_view.noteWritten(seat.key, existing.value, existing.modRevision);
    // An attempt that timed out on one member may have been applied before
    // the next member was asked: then the seat is this claim's own.
    if (readAgain || (result == CreateResult::Exists && existing.value != seat.value))
        return false;
    int superseded = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        // Created on a lease lost meanwhile: the key goes with that lease.
        if (m_session.leaseId() != seat.lease) {
            unavailable = true;
            return false;
        }
        // A key is created only where none is: a holder here of the same
        // key lost it to a delete by someone else.
        superseded = takeBackSeats([&seat](quint64, const HeldSeat &other) { return other.key == seat.key; });
        m_held.insert(number, {seat.key, owner, result == CreateResult::Created ? created.revision : existing.modRevision});
    }
    logDeletedKeys(superseded);
    claim = {seat.key, seat.value, seat.lease, number};
    return true;
}

bool SeatSlots::rebindSlot(const SlotClaim &claim, Revocation &revocation)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const auto held = m_held.find(claim.number);
    if (held == m_held.end())
        return !claim.isHeld();
    held->owner.revocation = &revocation;
    return true;
}

SlotSource::Take SeatSlots::renewSlot(SlotClaim &claim, const SeatRequest &request, Revocation &revocation)
{
    if (!claim.isHeld())
        return Take::Taken;
    return replaceClaim(claim.key, claim.value, claim.number, request, revocation, claim);
}

SlotSource::Take SeatSlots::moveSlot(const LicenseRecord &license, const QByteArray &key, const QByteArray &value,
                                     const SeatRequest &request, Revocation &revocation, SlotClaim &claim)
{
    // Only a seat key of the license named: a token cannot move any other key.
    if (slotOf(key, seatPrefix(license.id())) < 0)
        return Take::Full;
    quint64 number = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        number = m_nextClaimNumber++;
    }
    const Take take = replaceClaim(key, value, number, request, revocation, claim);
    if (take == Take::Taken)
        m_licenses.countSeat(license.id());
    return take;
}

// One transaction: the key moves to this node's lease with a fresh value only
// while it still holds the claim named, so a claim is taken over once.
SlotSource::Take SeatSlots::replaceClaim(const QByteArray &key, const QByteArray &value, quint64 number,
                                         const SeatRequest &request, Revocation &revocation, SlotClaim &claim)
{
    const qint64 leaseId = m_session.leaseId();
    if (leaseId == 0)
        return Take::Unavailable;
    const KeyValue seat{key, seatRecordValue(m_session.nodeName(), leaseId, request), leaseId};
    bool replaced = false;
    KeyValue current;
    const KvStatus status = m_store.replaceIfValue(seat, value, replaced, current, callBudgetMs);
    if (!status.ok()) {
        m_session.reportFailure(QStringLiteral("take over seat %1").arg(QString::fromUtf8(key)), status);
        return Take::Unavailable;
    }
    if (!replaced)
        return Take::Full;
    m_view.noteWritten(key, seat.value, status.revision);
    const std::lock_guard<std::mutex> locker(m_mutex);
    if (m_session.leaseId() != leaseId)
        return Take::Unavailable;
    m_held.insert(number, {key, {&revocation, request.holder.leaseId}, status.revision});
    claim = {key, seat.value, leaseId, number};
    return Take::Taken;
}

bool SeatSlots::lendSlot(const LicenseRecord &license, const SlotClaim &claim, const QByteArray &record)
{
    if (!claim.isHeld() || claim.leaseId != m_session.leaseId())
        return false;
    bool replaced = false;
    KeyValue current;
    const KvStatus status = m_store.replaceIfValue({claim.key, record, 0}, claim.value, replaced, current, callBudgetMs);
    if (!status.ok()) {
        m_session.reportFailure(QStringLiteral("lend seat %1").arg(QString::fromUtf8(claim.key)), status);
        return false;
    }
    if (!replaced)
        return false;
    m_view.noteWritten(claim.key, record, status.revision);
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_held.remove(claim.number);
    }
    m_licenses.releaseSeat(license.id());
    return true;
}

bool SeatSlots::allSeats(QList<KeyValue> &seats)
{
    const QByteArray prefix = seatsPrefix(m_prefix);
    qint64 revision = 0;
    return m_view.seatsUnder(prefix, seats, revision) || m_store.range(prefix, false, seats, revision, callBudgetMs).ok();
}

bool SeatSlots::giveSlotBack(const LicenseRecord &license, const SlotClaim &claim)
{
    releaseClaim(claim);
    return m_licenses.releaseSeat(license.id());
}

void SeatSlots::releaseClaim(const SlotClaim &claim)
{
    if (!claim.isHeld())
        return;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_held.remove(claim.number);
        // A lost lease took the key with it; a leaving node revokes its lease.
        if (claim.leaseId != m_session.leaseId() || m_session.isLeaving())
            return;
    }
    if (deleteSeat(claim, callBudgetMs))
        return;
    const std::lock_guard<std::mutex> locker(m_mutex);
    if (claim.leaseId == m_session.leaseId())
        m_pendingReleases.append(claim);
}

// Deletes the key only while it still holds this claim's value: after a lost
// lease the slot may belong to another node.
bool SeatSlots::deleteSeat(const SlotClaim &claim, int budgetMs)
{
    bool deleted = false;
    const KvStatus status = m_writes.remove(claim.key, claim.value, deleted, budgetMs);
    if (!status.ok())
        m_session.reportFailure(QStringLiteral("delete seat %1").arg(QString::fromUtf8(claim.key)), status);
    else if (deleted)
        m_view.noteDeleted(claim.key, status.revision);
    return status.ok();
}

bool SeatSlots::mayAnswerFor(const SlotClaim &claim) const
{
    return !claim.isHeld() || m_session.mayAnswerFor(claim.leaseId);
}

// While etcd answers, its keys are the whole count of a limited license: a
// license without a key has none in use, whatever this node counted.
QHash<QString, qint32> SeatSlots::slotsInUse() const
{
    const ClusterView view = m_directory.view();
    QHash<QString, qint32> inUse = view.seatsInUse;
    if (!view.reachable)
        return inUse;
    const QHash<QString, LicenseRecord> licenses = m_licenses.licenses();
    for (const LicenseRecord &license : licenses) {
        if (license.count() > 0 && !inUse.contains(license.id()))
            inUse.insert(license.id(), 0);
    }
    return inUse;
}

// From the seat records of the cluster's last reading (this node's lent
// seats among them); a seat of a license not loaded here counts under its id
// alone.
SeatHoldings SeatSlots::holdingsElsewhere() const
{
    const ClusterView view = m_directory.view();
    const QHash<QString, LicenseRecord> licenses = m_licenses.licenses();
    const QString self = m_session.nodeName();
    // Keys apart from this process's grant serials.
    quint64 key = quint64(1) << 63;
    SeatHoldings holdings;
    for (const ClusterHolder &seat : view.holders) {
        // A seat this node lent is the pool's no longer, but still its holder's.
        if (seat.node == self && seat.borrowedUntil.isEmpty())
            continue;
        HeldSeats &seats = holdings[seat.license];
        seats.product = licenses.value(seat.license).product();
        seats.holders.insert(key++, holderOf(seat));
    }
    return holdings;
}

Holder SeatSlots::holderOf(const ClusterHolder &seat)
{
    Holder holder;
    holder.address = seat.client;
    holder.user = seat.user;
    holder.host = seat.host;
    holder.leaseId = seat.leaseId;
    return holder;
}

int SeatSlots::leaseLost()
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_pendingReleases.clear();
    const int ended = m_held.size();
    for (const HeldSeat &seat : qAsConst(m_held))
        seat.owner.revocation->revoke(LeaseEnd::ClusterLeaseLost);
    m_held.clear();
    return ended;
}

// Each seat held here must still be a key on the node's lease: a key deleted
// (by hand, say) is a free slot to every other node, so the lease that held
// it ends here. Only seats claimed before the question count: a claim made
// meanwhile may be newer than etcd's answer.
void SeatSlots::renewed(qint64 leaseId)
{
    QHash<quint64, HeldSeat> held;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        held = m_held;
    }
    QList<QByteArray> keys;
    const KvStatus read = m_store.leaseKeys(leaseId, keys, m_session.budgetBeforeDeadline());
    if (!read.ok()) {
        m_session.reportFailure(QStringLiteral("check its seats"), read);
        return;
    }
    giveBackUnheldKeys(keys, held, leaseId);
    const QSet<QByteArray> present(keys.cbegin(), keys.cend());
    for (auto seat = held.begin(); seat != held.end();)
        seat = present.contains(seat->key) ? held.erase(seat) : std::next(seat);
    const QSet<quint64> resumed = resumedElsewhere(held);
    int gone = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        if (m_session.leaseId() != leaseId)
            return;
        takeBackSeats([&](quint64 number, const HeldSeat &) { return resumed.contains(number); },
                      LeaseEnd::ResumedElsewhere);
        gone = takeBackSeats([&](quint64 number, const HeldSeat &) { return held.contains(number); });
    }
    logDeletedKeys(gone);
}

// A seat key on this node's lease that no seat here holds is a write that
// etcd applied and whose answer was lost (timed out here, so its client was
// told the cluster did not answer): nobody holds that seat. Found so at two
// renewals in a row, when any answer still on its way has come, it goes
// back with the releases.
void SeatSlots::giveBackUnheldKeys(const QList<QByteArray> &leaseKeys, const QHash<quint64, HeldSeat> &held,
                                   qint64 leaseId)
{
    QSet<QByteArray> heldKeys;
    for (const HeldSeat &seat : held)
        heldKeys.insert(seat.key);
    const QByteArray seats = seatsPrefix(m_prefix);
    QSet<QByteArray> unheldBefore;
    unheldBefore.swap(m_unheldKeys);
    QList<SlotClaim> due;
    for (const QByteArray &key : leaseKeys) {
        if (!key.startsWith(seats) || heldKeys.contains(key))
            continue;
        QByteArray value;
        if (!unheldBefore.contains(key) || !readValue(key, value)) {
            m_unheldKeys.insert(key);
            continue;
        }
        if (!value.isEmpty())
            due.append({key, value, leaseId, 0});
    }
    if (due.isEmpty())
        return;
    qWarning().noquote() << QStringLiteral("Cluster: %1 seat keys of node '%2' in etcd are held by no lease here (a "
                                           "write whose answer was lost); giving them back")
                                .arg(due.size())
                                .arg(m_session.nodeName());
    const std::lock_guard<std::mutex> locker(m_mutex);
    if (m_session.leaseId() == leaseId)
        m_pendingReleases += due;
}

QSet<quint64> SeatSlots::resumedElsewhere(const QHash<quint64, HeldSeat> &gone)
{
    QSet<quint64> resumed;
    for (auto seat = gone.cbegin(); seat != gone.cend(); ++seat) {
        QByteArray value;
        if (!seat->owner.holderLease.isEmpty() && readValue(seat->key, value)
            && parseSeatRecord(QString(), value).leaseId == seat->owner.holderLease)
            resumed.insert(seat.key());
    }
    return resumed;
}

bool SeatSlots::readValue(const QByteArray &key, QByteArray &value)
{
    QList<KeyValue> found;
    qint64 revision = 0;
    value.clear();
    if (!m_store.range(key, false, found, revision, m_session.budgetBeforeDeadline()).ok())
        return false;
    // A range reads every key that starts so: only this one counts.
    for (const KeyValue &kv : qAsConst(found)) {
        if (kv.key == key)
            value = kv.value;
    }
    return true;
}

bool SeatSlots::hasPendingWork() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return !m_pendingReleases.isEmpty();
}

// Every delete here ends before the lease's deadline, so that the keeper is
// back in time to stop granting; what does not fit waits for the next round.
void SeatSlots::doPendingWork(qint64 leaseId)
{
    QList<SlotClaim> pending;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        pending.swap(m_pendingReleases);
    }
    QList<SlotClaim> failed;
    for (const SlotClaim &claim : qAsConst(pending)) {
        const int budgetMs = m_session.budgetBeforeDeadline();
        if (budgetMs < callBudgetMs || !deleteSeat(claim, budgetMs))
            failed.append(claim);
    }
    const std::lock_guard<std::mutex> locker(m_mutex);
    if (m_session.leaseId() == leaseId)
        m_pendingReleases += failed;
}

int SeatSlots::takeBackSeats(const std::function<bool(quint64, const HeldSeat &)> &keyIsGone, LeaseEnd why)
{
    int taken = 0;
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (keyIsGone(it.key(), it.value())) {
            it.value().owner.revocation->revoke(why);
            it = m_held.erase(it);
            ++taken;
        } else {
            ++it;
        }
    }
    return taken;
}

void SeatSlots::logDeletedKeys(int count) const
{
    if (count == 0)
        return;
    qWarning().noquote() << QStringLiteral("Cluster: %1 seat keys of node '%2' are gone from etcd, deleted by someone "
                                           "else; ending the leases that held them")
                                .arg(count)
                                .arg(m_session.nodeName());
}

} // namespace LicenseServer
