#pragma once

#include "licenses/LicenseRecord.h"
#include "seats/SeatPolicy.h"
#include "seats/SeatVocabulary.h"
#include "seats/WaitingLines.h"

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QString>

#include <QList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace LicenseServer {

class LicenseStore;

// A seat asked for: product and version as the client sent them, matched
// in full, and who asks.
struct SeatRequest {
    QString product;
    QString version;
    Holder holder;
};

// Takes a granted seat back from its holder while the lease runs: an
// administrator's removal, or a cluster node that lost the seat. The first
// reason given stays; interrupt wakes the lease from its blocking read.
class Revocation {
public:
    explicit Revocation(std::function<void()> interrupt = {}) : m_interrupt(std::move(interrupt)) {}
    Revocation(const Revocation &) = delete;
    Revocation &operator=(const Revocation &) = delete;

    // Callable from any thread.
    void revoke(LeaseEnd why);
    bool isRevoked() const { return m_why.load() >= 0; }
    LeaseEnd why() const { return static_cast<LeaseEnd>(m_why.load()); }

private:
    std::atomic<int> m_why{-1};
    const std::function<void()> m_interrupt;
};

// What a slot source needs to give a slot back. A local slot needs nothing;
// a cluster seat is its key, the value written there and the node lease it
// hangs on.
struct SlotClaim {
    QByteArray key;
    QByteArray value;
    qint64 leaseId = 0;
    quint64 number = 0; // the claim among this process's claims
    bool isHeld() const { return !key.isEmpty(); }
};

// The policy's last word on a slot, given who holds the license's seats as
// the source reads them at the take; false refuses the slot.
using SlotCheck = std::function<bool(const QList<Holder> &holders)>;

// Where the seats of limited licenses come from: this server's own counts,
// or the cluster's keys in etcd. A source takes or gives back one slot of
// one license, and counts it in the store as one of this server's seats.
class SlotSource {
public:
    enum class Take { Taken, Full, Unavailable, Refused };

    virtual ~SlotSource() = default;
    // revocation stays callable until giveSlotBack: a source that can lose
    // a seat on its own (a lost cluster lease) takes it back through it. A
    // source shared with other servers asks check (when set) with the
    // holders it read, and takes the slot only while they are still all
    // (Refused when check says no); a source of this server alone may
    // leave it unasked, its holders being the pool's own.
    virtual Take takeSlot(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation,
                          SlotClaim &claim, const SlotCheck &check) = 0;
    // Whether takeSlot asks its check: a source shared with other servers.
    virtual bool asksCheck() const { return false; }
    // False when the license is no longer loaded (a reload withdrew it).
    virtual bool giveSlotBack(const LicenseRecord &license, const SlotClaim &claim) = 0;
    // Whether a holder may still be told it has the slot; called on the
    // lease's own thread before every answer, and never blocks.
    virtual bool mayAnswerFor(const SlotClaim &) const { return true; }
    // Slots in use per license id, for every server that shares the source.
    virtual QHash<QString, qint32> slotsInUse() const = 0;
    // Who holds the seats the other servers that share the source granted,
    // as last seen; for the policy's counts. A machine alone: none.
    virtual SeatHoldings holdingsElsewhere() const { return {}; }

    // Resumable leases. The slot is taken back through revocation from now
    // on (its lease's connection ended, or a new one resumed it); false when
    // it was taken back meanwhile.
    virtual bool rebindSlot(const SlotClaim &, Revocation &) { return true; }
    // Writes a fresh claim on a slot of this server, so that whatever named
    // the old one cannot take the slot again; Full when it is no longer this
    // server's.
    virtual Take renewSlot(SlotClaim &, const SeatRequest &, Revocation &) { return Take::Taken; }
    // Takes over the slot at key, held by another server's claim value,
    // only while it still holds that claim; Full when it does not. A source
    // of this server alone has no such slots.
    virtual Take moveSlot(const LicenseRecord &, const QByteArray &, const QByteArray &, const SeatRequest &,
                          Revocation &, SlotClaim &)
    {
        return Take::Full;
    }
};

// The lines of waiters several servers share: each server keeps its own
// waiters in order, and the shared line says whose turn it is among all.
class SharedLine {
public:
    virtual ~SharedLine() = default;
    // Makes the waiter known to the other servers, in each of its lines.
    virtual void record(const SeatWaiter &waiter) = 0;
    virtual void erase(const QString &waiterId, const QStringList &licenses) = 0;
    // Whether no waiter of another server came before waiter (a newcomer
    // when null: before now) in the line of the license. Never blocks.
    virtual bool isTurnOf(const QString &licenseId, const SeatWaiter *waiter) const = 0;
};

struct SeatGrant {
    quint64 serial = 0;
    LicenseRecord license;
    bool limited = false; // its slot came from the slot source
    SlotClaim claim;
};

struct Acquisition {
    AcquireOutcome outcome = AcquireOutcome::NoLicense;
    SeatGrant grant; // when Granted
    // AllTaken: the licenses that could have served the request, all full.
    std::vector<LicenseRecord> fullLicenses;
    // Expired: the latest end date among the refused licenses.
    QDate lastEnd;
    // Reserved, UserLimit, NotAllowed: the rule that refused, for the client.
    QString policyText;
};

// The one place that decides whether a holder gets a seat. The candidates
// are the licenses that cover the product and version, the earliest expiry
// first; a count of 0 sets no limit and is counted here alone; a limited
// license gives a seat when its slot source has a free slot. With a policy,
// a candidate its rules refuse is passed over; when none gives a seat, the
// first refusal is the answer. While requests wait in a license's line, a
// seat of it goes to the first waiter the policy lets have it, before any
// newcomer.
class SeatPool {
public:
    SeatPool(LicenseStore &store, SlotSource &source);
    ~SeatPool();

    // At any time; none: every holder is equal. Waiters try again.
    void setPolicy(std::shared_ptr<const SeatPolicy> policy);
    // The policy in force now; null when there is none.
    std::shared_ptr<const SeatPolicy> policy() const { return std::atomic_load(&m_policy); }
    // Before the first acquire: the line this server shares with others.
    void setSharedLine(SharedLine *line) { m_shared = line; }

    // waiter: the request of a waiter in line, which leaves the line with a grant.
    Acquisition acquire(const SeatRequest &request, Revocation &revocation, SeatWaiter *waiter = nullptr);
    // False when the license was withdrawn while the seat was out.
    bool release(const SeatGrant &grant);
    // The grant's seat went where the pool no longer counts it (a seat lent
    // in a cluster): its holder is forgotten, its slot not given back.
    void forget(const SeatGrant &grant);
    // Whether the holder may still be answered: see SlotSource::mayAnswerFor.
    bool mayAnswerFor(const SeatGrant &grant) const;

    // Resumable leases: the seats their holders may take over on a new
    // connection. These pass over the policy and the lines: the seat is the
    // holder's already. See SlotSource for rebind and renew.
    bool rebind(const SeatGrant &grant, Revocation &revocation);
    SlotSource::Take renewClaim(SeatGrant &grant, const SeatRequest &request, Revocation &revocation);
    // A seat another server granted, taken over while key holds value;
    // Granted, ClusterUnavailable or AllTaken (the seat is not that claim's).
    Acquisition takeOver(const LicenseRecord &license, const QByteArray &key, const QByteArray &value,
                         const SeatRequest &request, Revocation &revocation);
    // A seat of license for a holder this server had before it restarted;
    // AllTaken when none is free.
    Acquisition adopt(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation);
    // Seats in use per license id: the limited ones across every server that
    // shares the slots, the unlimited ones of this server.
    QHash<QString, qint32> usage() const;

    // Puts waiter in the line of every license that could serve it; false
    // when one of those lines holds maxLength waiters already.
    bool joinLine(SeatWaiter &waiter, int maxLength);
    void leaveLine(SeatWaiter &waiter);
    // The licenses changed: every waiter tries again.
    void wakeWaiters();
    // Seats may have freed elsewhere: the first waiter of each line tries again.
    void wakeFirstWaiters();
    std::vector<WaitingEntry> waiting() const;
    // For each waiter, first come first: the licenses whose seat the policy
    // would let it have, were one free now.
    std::vector<QStringList> waitersWants() const;
    QHash<QString, int> lineLengths() const;

private:
    // A request counted among the holders of a license while its slot is
    // taken without the lock, and what it was checked against.
    struct Reservation {
        quint64 key = 0; // among the license's holders, until dropped
        std::shared_ptr<const SeatPolicy> policy;
        SeatHoldings holdings; // everyone's before the reservation, when the source asks a check
    };

    bool takeCandidate(const LicenseRecord &candidate, const SeatRequest &request, Revocation &revocation,
                       const SlotCheck &check, Acquisition &result, bool &unavailable);
    bool takeUnguarded(const LicenseRecord &candidate, const SeatRequest &request, Revocation &revocation,
                       Acquisition &result, bool &unavailable);
    bool takeGuarded(const LicenseRecord &candidate, const SeatRequest &request, Revocation &revocation,
                     SeatWaiter *waiter, PolicyVerdict &verdict, Acquisition &result, bool &unavailable);
    // Under the lock: false (with the policy's verdict) when the request may
    // not have a seat of candidate now; else it is counted among its holders.
    bool reserve(const LicenseRecord &candidate, const SeatRequest &request, const SeatWaiter *waiter,
                 PolicyVerdict &verdict, Reservation &reservation);
    // A holder (a reservation's key or a grant's serial) out of the
    // license's list; with the lock held.
    void forgetHolder(const QString &licenseId, quint64 key);
    // Held, before the pool's lock, across a checked take of the license.
    std::mutex &takeLockOf(const QString &licenseId);
    // Whether the policy lets the request have a seat of candidate, and
    // no waiter before it in the license's line may have one.
    bool mayTake(const LicenseRecord &candidate, const SeatRequest &request, const SeatWaiter *waiter,
                 const SeatHoldings &holdings, PolicyVerdict &verdict) const;
    void recordHolder(const SeatGrant &grant, const Holder &holder);
    // This server's holders and, with a shared source, the others'.
    SeatHoldings holdingsEverywhere() const;
    // Rings the first waiter in the license's line the policy allows a
    // seat, unless that is except.
    void wakeFirstAllowed(const LicenseRecord &license, const SeatWaiter *except = nullptr);
    void leaveLocked(SeatWaiter &waiter);
    bool isGuarded() const { return m_policy || !m_lines.isEmpty(); }

    LicenseStore &m_store;
    SlotSource &m_slots;
    // Guards the policy, the holders and the lines, and is never held
    // across the slot source's network round trips. With a policy or
    // waiters, a request is checked and reserved under it, so that two
    // requests cannot both pass a limit that has room for one, and no
    // newcomer takes a seat a waiter is owed; without, requests do not wait
    // for each other.
    mutable std::mutex m_mutex;
    std::shared_ptr<const SeatPolicy> m_policy; // set under the lock, also read atomically without
    SeatHoldings m_holdings;
    WaitingLines m_lines;
    std::atomic<bool> m_guarded{false}; // isGuarded(), read without the lock
    SharedLine *m_shared = nullptr;
    std::mutex m_takeLocksMutex;
    std::map<QString, std::unique_ptr<std::mutex>> m_takeLocks; // by license id
};

// A machine alone: the slots are the store's own counts.
class LocalSlots : public SlotSource {
public:
    explicit LocalSlots(LicenseStore &store) : m_store(store) {}

    Take takeSlot(const LicenseRecord &license, const SeatRequest &, Revocation &, SlotClaim &, const SlotCheck &) override;
    bool giveSlotBack(const LicenseRecord &license, const SlotClaim &) override;
    QHash<QString, qint32> slotsInUse() const override;

private:
    LicenseStore &m_store;
};

} // namespace LicenseServer
