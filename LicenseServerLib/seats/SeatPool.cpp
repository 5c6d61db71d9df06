#include "seats/SeatPool.h"

#include "base/Wakeup.h"
#include "licenses/LicenseStore.h"

#include <algorithm>

namespace LicenseServer {

void Revocation::revoke(LeaseEnd why)
{
    int none = -1;
    if (m_why.compare_exchange_strong(none, static_cast<int>(why)) && m_interrupt)
        m_interrupt();
}

SeatPool::SeatPool(LicenseStore &store, SlotSource &source) : m_store(store), m_slots(source) {}

SeatPool::~SeatPool() = default;

void SeatPool::setPolicy(std::shared_ptr<const SeatPolicy> policy)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    std::atomic_store(&m_policy, std::move(policy));
    m_guarded = isGuarded();
    m_lines.ringAll();
}

namespace {

// Process-wide: the journal keys a grant and its release by it.
quint64 nextSerial()
{
    static std::atomic<quint64> lastSerial{0};
    return ++lastSerial;
}

} // namespace

// Takes a seat of candidate into result.grant; false when it has none free.
bool SeatPool::takeCandidate(const LicenseRecord &candidate, const SeatRequest &request, Revocation &revocation,
                             const SlotCheck &check, Acquisition &result, bool &unavailable)
{
    SeatGrant &grant = result.grant;
    grant.limited = candidate.count() != 0;
    if (!grant.limited) {
        m_store.countSeat(candidate.id());
    } else {
        const SlotSource::Take take = m_slots.takeSlot(candidate, request, revocation, grant.claim, check);
        unavailable = unavailable || take == SlotSource::Take::Unavailable;
        if (take == SlotSource::Take::Refused)
            return false;
        if (take != SlotSource::Take::Taken) {
            result.fullLicenses.push_back(candidate);
            return false;
        }
    }
    grant.license = candidate;
    grant.serial = nextSerial();
    result.outcome = AcquireOutcome::Granted;
    result.fullLicenses.clear();
    return true;
}

bool SeatPool::mayTake(const LicenseRecord &candidate, const SeatRequest &request, const SeatWaiter *waiter,
                       const SeatHoldings &holdings, PolicyVerdict &verdict) const
{
    if (m_policy) {
        verdict = m_policy->withinLimits(candidate, request.holder, holdings);
        if (!verdict.allowed())
            return false;
    }
    if (m_shared && !m_shared->isTurnOf(candidate.id(), waiter))
        return false;
    const QList<SeatWaiter *> line = m_lines.line(candidate.id());
    for (const SeatWaiter *ahead : line) {
        if (ahead == waiter)
            return true;
        if (!m_policy || m_policy->check(candidate, ahead->holder, holdings).allowed())
            return false;
    }
    return true;
}

SeatHoldings SeatPool::holdingsEverywhere() const
{
    SeatHoldings holdings = m_holdings;
    const SeatHoldings elsewhere = m_slots.holdingsElsewhere();
    for (auto seats = elsewhere.cbegin(); seats != elsewhere.cend(); ++seats) {
        HeldSeats &merged = holdings[seats.key()];
        merged.product = seats->product;
        for (auto holder = seats->holders.cbegin(); holder != seats->holders.cend(); ++holder)
            merged.holders.insert(holder.key(), holder.value());
    }
    return holdings;
}

bool SeatPool::reserve(const LicenseRecord &candidate, const SeatRequest &request, const SeatWaiter *waiter,
                       PolicyVerdict &verdict, Reservation &reservation)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    reservation.policy = m_policy;
    reservation.holdings = m_policy ? holdingsEverywhere() : SeatHoldings();
    if (!mayTake(candidate, request, waiter, reservation.holdings, verdict))
        return false;
    // A copy still shared would make the insert below copy every holder.
    if (!m_slots.asksCheck())
        reservation.holdings.clear();
    reservation.key = nextSerial();
    HeldSeats &seats = m_holdings[candidate.id()];
    seats.product = candidate.product();
    seats.holders.insert(reservation.key, request.holder);
    return true;
}

std::mutex &SeatPool::takeLockOf(const QString &licenseId)
{
    const std::lock_guard<std::mutex> locker(m_takeLocksMutex);
    std::unique_ptr<std::mutex> &lock = m_takeLocks[licenseId];
    if (!lock)
        lock = std::make_unique<std::mutex>();
    return *lock;
}

void SeatPool::forgetHolder(const QString &licenseId, quint64 key)
{
    auto seats = m_holdings.find(licenseId);
    if (seats != m_holdings.end() && seats->holders.remove(key) && seats->holders.isEmpty())
        m_holdings.erase(seats);
}

Acquisition SeatPool::acquire(const SeatRequest &request, Revocation &revocation, SeatWaiter *waiter)
{
    Acquisition result;
    const std::vector<LicenseRecord> candidates = m_store.candidates(request.product, request.version);
    if (candidates.empty()) {
        result.lastEnd = m_store.lastEndOfRefused(request.product, request.version);
        result.outcome = result.lastEnd.isValid() ? AcquireOutcome::Expired : AcquireOutcome::NoLicense;
        return result;
    }
    // The rules that do not count seats are read without the lock: the
    // shorter the time under it, the less requests wait for each other.
    const std::shared_ptr<const SeatPolicy> policy = std::atomic_load(&m_policy);
    std::vector<PolicyVerdict> refusals(candidates.size());
    for (size_t i = 0; policy && i < candidates.size(); ++i)
        refusals[i] = policy->admits(candidates[i], request.holder);

    const bool guarded = m_guarded || waiter;
    bool unavailable = false;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const LicenseRecord &candidate = candidates[i];
        if (!refusals[i].allowed())
            continue;
        const bool taken = guarded ? takeGuarded(candidate, request, revocation, waiter, refusals[i], result, unavailable)
                                   : takeUnguarded(candidate, request, revocation, result, unavailable);
        if (taken)
            return result;
    }
    // The first refusal in the order of the candidates is the answer.
    const auto firstRefusal = std::find_if(refusals.cbegin(), refusals.cend(),
                                           [](const PolicyVerdict &verdict) { return !verdict.allowed(); });
    if (firstRefusal != refusals.cend()) {
        result.outcome = firstRefusal->outcome;
        result.policyText = firstRefusal->text;
    } else {
        result.outcome = unavailable ? AcquireOutcome::ClusterUnavailable : AcquireOutcome::AllTaken;
    }
    if (result.outcome != AcquireOutcome::AllTaken)
        result.fullLicenses.clear();
    return result;
}

// Without a policy or waiters, requests do not wait for each other.
bool SeatPool::takeUnguarded(const LicenseRecord &candidate, const SeatRequest &request, Revocation &revocation,
                             Acquisition &result, bool &unavailable)
{
    if (m_shared && !m_shared->isTurnOf(candidate.id(), nullptr)) {
        result.fullLicenses.push_back(candidate); // its free seats are owed to other servers' waiters
        return false;
    }
    if (!takeCandidate(candidate, request, revocation, SlotCheck(), result, unavailable))
        return false;
    const std::lock_guard<std::mutex> locker(m_mutex);
    recordHolder(result.grant, request.holder);
    return true;
}

// The checks and a reservation under the lock, the slot taken without it (in
// cluster mode that is etcd's round trips), the reservation turned into the
// grant or dropped under it again. Meanwhile the reservation counts against
// the policy's limits for every other request here, and the waiter stays
// first in line, so what the lock guarded stays guarded.
bool SeatPool::takeGuarded(const LicenseRecord &candidate, const SeatRequest &request, Revocation &revocation,
                           SeatWaiter *waiter, PolicyVerdict &verdict, Acquisition &result, bool &unavailable)
{
    // A shared source creates a checked slot only while the license's slots
    // are as it read them: takes of one license racing here would only spoil
    // each other's reading, so they go one at a time (as they did under the
    // pool's lock, which everyone else no longer waits for).
    std::unique_lock<std::mutex> taking(takeLockOf(candidate.id()), std::defer_lock);
    if (m_slots.asksCheck())
        taking.lock();
    Reservation reservation;
    if (!reserve(candidate, request, waiter, verdict, reservation)) {
        if (verdict.allowed())
            result.fullLicenses.push_back(candidate); // its free seats are owed to waiters
        return false;
    }
    // A shared source reads the license's holders anew at the take: the
    // limits are checked again on what it read.
    const SlotCheck check = !reservation.policy || !m_slots.asksCheck() ? SlotCheck() : [&](const QList<Holder> &current) {
        SeatHoldings now = reservation.holdings;
        HeldSeats &seats = now[candidate.id()];
        seats.product = candidate.product();
        seats.holders.clear();
        for (const Holder &holder : current)
            seats.holders.insert(static_cast<quint64>(seats.holders.size()), holder);
        verdict = reservation.policy->withinLimits(candidate, request.holder, now);
        return verdict.allowed();
    };
    const bool taken = takeCandidate(candidate, request, revocation, check, result, unavailable);
    reservation.holdings.clear(); // a copy still shared would make the changes below copy every holder
    std::unique_lock<std::mutex> lock(m_mutex);
    forgetHolder(candidate.id(), reservation.key);
    if (!taken) {
        // Someone refused because of the reservation may have the seat now.
        if (reservation.policy)
            wakeFirstAllowed(candidate, waiter);
        return false;
    }
    recordHolder(result.grant, request.holder);
    if (waiter) {
        const QStringList lines = waiter->licenses;
        leaveLocked(*waiter);
        lock.unlock();
        if (m_shared)
            m_shared->erase(waiter->holder.leaseId, lines);
    }
    return true;
}

void SeatPool::recordHolder(const SeatGrant &grant, const Holder &holder)
{
    HeldSeats &seats = m_holdings[grant.license.id()];
    seats.product = grant.license.product();
    seats.holders.insert(grant.serial, holder);
}

bool SeatPool::rebind(const SeatGrant &grant, Revocation &revocation)
{
    return !grant.limited || m_slots.rebindSlot(grant.claim, revocation);
}

SlotSource::Take SeatPool::renewClaim(SeatGrant &grant, const SeatRequest &request, Revocation &revocation)
{
    const SlotSource::Take take =
        grant.limited ? m_slots.renewSlot(grant.claim, request, revocation) : SlotSource::Take::Taken;
    if (take == SlotSource::Take::Taken) {
        const std::lock_guard<std::mutex> locker(m_mutex);
        recordHolder(grant, request.holder);
    }
    return take;
}

Acquisition SeatPool::takeOver(const LicenseRecord &license, const QByteArray &key, const QByteArray &value,
                               const SeatRequest &request, Revocation &revocation)
{
    Acquisition result;
    result.outcome = AcquireOutcome::AllTaken;
    SeatGrant &grant = result.grant;
    grant.limited = true;
    const SlotSource::Take take = m_slots.moveSlot(license, key, value, request, revocation, grant.claim);
    if (take != SlotSource::Take::Taken) {
        result.outcome = take == SlotSource::Take::Unavailable ? AcquireOutcome::ClusterUnavailable
                                                               : AcquireOutcome::AllTaken;
        return result;
    }
    grant.license = license;
    grant.serial = nextSerial();
    result.outcome = AcquireOutcome::Granted;
    const std::lock_guard<std::mutex> locker(m_mutex);
    recordHolder(grant, request.holder);
    return result;
}

Acquisition SeatPool::adopt(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation)
{
    Acquisition result;
    result.outcome = AcquireOutcome::AllTaken;
    bool unavailable = false;
    if (takeCandidate(license, request, revocation, SlotCheck(), result, unavailable)) {
        const std::lock_guard<std::mutex> locker(m_mutex);
        recordHolder(result.grant, request.holder);
    }
    return result;
}

bool SeatPool::release(const SeatGrant &grant)
{
    // The seat is free before its holder leaves the list: a check in
    // between counts one holder too many, never one too few.
    const bool loaded = grant.limited ? m_slots.giveSlotBack(grant.license, grant.claim)
                                      : m_store.releaseSeat(grant.license.id());
    const std::lock_guard<std::mutex> locker(m_mutex);
    forgetHolder(grant.license.id(), grant.serial);
    wakeFirstAllowed(grant.license);
    return loaded;
}

void SeatPool::forget(const SeatGrant &grant)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    forgetHolder(grant.license.id(), grant.serial);
}

void SeatPool::wakeFirstAllowed(const LicenseRecord &license, const SeatWaiter *except)
{
    const QList<SeatWaiter *> line = m_lines.line(license.id());
    for (SeatWaiter *waiter : line) {
        if (!m_policy || m_policy->check(license, waiter->holder, m_holdings).allowed()) {
            if (waiter != except)
                waiter->wakeup->ring();
            return;
        }
    }
}

bool SeatPool::joinLine(SeatWaiter &waiter, int maxLength)
{
    QStringList licenses;
    for (const LicenseRecord &candidate : m_store.candidates(waiter.product, waiter.version))
        licenses.append(candidate.id());
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        if (!m_lines.join(waiter, licenses, maxLength))
            return false;
        m_guarded = isGuarded();
    }
    if (m_shared)
        m_shared->record(waiter);
    return true;
}

void SeatPool::leaveLine(SeatWaiter &waiter)
{
    QStringList lines;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        lines = waiter.licenses;
        leaveLocked(waiter);
    }
    if (m_shared && !lines.isEmpty())
        m_shared->erase(waiter.holder.leaseId, lines);
}

// Whoever is first now in the lines the waiter left may have a seat there.
void SeatPool::leaveLocked(SeatWaiter &waiter)
{
    const QStringList left = m_lines.leave(waiter);
    m_guarded = isGuarded();
    if (left.isEmpty())
        return;
    const QHash<QString, LicenseRecord> licenses = m_store.licenses();
    for (const QString &id : left) {
        if (licenses.contains(id))
            wakeFirstAllowed(licenses.value(id));
    }
}

void SeatPool::wakeWaiters()
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_lines.ringAll();
}

void SeatPool::wakeFirstWaiters()
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_lines.ringFirsts();
}

std::vector<QStringList> SeatPool::waitersWants() const
{
    std::vector<QStringList> wants;
    if (!m_guarded)
        return wants;
    const QHash<QString, LicenseRecord> licenses = m_store.licenses();
    const std::lock_guard<std::mutex> locker(m_mutex);
    for (const SeatWaiter *waiter : m_lines.waiters()) {
        QStringList allowed;
        for (const QString &id : waiter->licenses) {
            const auto license = licenses.constFind(id);
            if (license != licenses.cend() && (!m_policy || m_policy->check(*license, waiter->holder, m_holdings).allowed()))
                allowed << id;
        }
        if (!allowed.isEmpty())
            wants.push_back(allowed);
    }
    return wants;
}

std::vector<WaitingEntry> SeatPool::waiting() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_lines.entries();
}

QHash<QString, int> SeatPool::lineLengths() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_lines.lengths();
}

bool SeatPool::mayAnswerFor(const SeatGrant &grant) const
{
    return !grant.limited || m_slots.mayAnswerFor(grant.claim);
}

QHash<QString, qint32> SeatPool::usage() const
{
    QHash<QString, qint32> inUse = m_store.seatsInUse();
    const QHash<QString, qint32> shared = m_slots.slotsInUse();
    for (auto it = shared.cbegin(); it != shared.cend(); ++it)
        inUse.insert(it.key(), it.value());
    return inUse;
}

SlotSource::Take LocalSlots::takeSlot(const LicenseRecord &license, const SeatRequest &, Revocation &, SlotClaim &,
                                      const SlotCheck &)
{
    return m_store.countSeatBelowCount(license.id()) ? Take::Taken : Take::Full;
}

bool LocalSlots::giveSlotBack(const LicenseRecord &license, const SlotClaim &)
{
    return m_store.releaseSeat(license.id());
}

QHash<QString, qint32> LocalSlots::slotsInUse() const
{
    return {};
}

} // namespace LicenseServer
