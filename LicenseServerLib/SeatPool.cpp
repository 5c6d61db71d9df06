/*
 * Grants seats of licenses and takes them back. acquire() walks the store's candidates in order,
 * asks the policy if there is one, and takes the first seat it can get: unlimited licenses are
 * only counted in the store, limited ones go through the slot source. The grant it returns has to
 * come back to release(), which undoes the same steps. LocalSlots is a slot source that keeps its
 * counts in the store itself.
 */
#include "SeatPool.h"

#include "LicenseStore.h"
#include "SeatPolicy.h"

namespace LicenseServer {

void Revocation::revoke(LeaseEnd why)
{
    // The reason is swapped in only while it is still -1, so the first caller wins; later calls
    // neither change it nor interrupt again.
    int none = -1;
    if (m_why.compare_exchange_strong(none, static_cast<int>(why)) && m_interrupt)
        m_interrupt();
}

SeatPool::SeatPool(LicenseStore &store, SlotSource &source) : m_store(store), m_slots(source) {}

SeatPool::~SeatPool() = default;

void SeatPool::setPolicy(std::shared_ptr<const SeatPolicy> policy)
{
    // Takes no lock, while acquire() reads the pointer before locking, so this must not run
    // alongside requests.
    m_policy = std::move(policy);
}

// Takes a seat of candidate into result.grant; false when it has none free.
bool SeatPool::takeCandidate(const LicenseRecord &candidate, const SeatRequest &request, Revocation &revocation,
                             Acquisition &result, bool &unavailable)
{
    // Process-wide: the journal keys a grant and its release by it.
    static std::atomic<quint64> lastSerial{0};
    SeatGrant &grant = result.grant;
    grant.limited = candidate.count() != 0;
    if (!grant.limited) {
        m_store.countSeat(candidate.id());
    } else {
        const SlotSource::Take take = m_slots.takeSlot(candidate, request, revocation, grant.claim);
        unavailable = unavailable || take == SlotSource::Take::Unavailable;
        if (take != SlotSource::Take::Taken) {
            result.fullLicenses.push_back(candidate);
            return false;
        }
    }
    grant.license = candidate;
    grant.serial = ++lastSerial;
    result.outcome = AcquireOutcome::Granted;
    // Licenses found full on the way no longer matter once a later one gave a seat.
    result.fullLicenses.clear();
    return true;
}

Acquisition SeatPool::acquire(const SeatRequest &request, Revocation &revocation)
{
    // Without a policy, requests do not wait for each other.
    const SeatPolicy *policy = m_policy.get();
    std::unique_lock<std::mutex> policyLock(m_policyMutex, std::defer_lock);
    // Held from the policy check until the holder is recorded; otherwise two requests could both
    // pass on the same list of holders.
    if (policy)
        policyLock.lock();
    Acquisition result;
    const std::vector<LicenseRecord> candidates = m_store.candidates(request.product, request.version);
    if (candidates.empty()) {
        result.outcome = m_store.outcomeWithoutCandidates(request.product, request.version, &result.lastEnd);
        return result;
    }
    bool unavailable = false;
    PolicyVerdict firstRefusal;
    for (const LicenseRecord &candidate : candidates) {
        if (policy) {
            const PolicyVerdict verdict = policy->check(candidate, request.holder, m_holders.value(candidate.id()).values());
            if (!verdict.allowed()) {
                firstRefusal = firstRefusal.allowed() ? verdict : firstRefusal;
                continue;
            }
        }
        if (takeCandidate(candidate, request, revocation, result, unavailable)) {
            if (policy)
                m_holders[candidate.id()].insert(result.grant.serial, request.holder);
            return result;
        }
    }
    // A policy refusal outranks an unavailable cluster, which outranks full licenses. With one
    // license refused and another full, the refusal is reported and the list of full ones is
    // dropped.
    result.outcome = !firstRefusal.allowed() ? firstRefusal.outcome
        : unavailable                       ? AcquireOutcome::ClusterUnavailable
                                            : AcquireOutcome::AllTaken;
    result.policyText = firstRefusal.text;
    if (result.outcome != AcquireOutcome::AllTaken)
        result.fullLicenses.clear();
    return result;
}

bool SeatPool::release(const SeatGrant &grant)
{
    if (m_policy) {
        const std::lock_guard<std::mutex> locker(m_policyMutex);
        // The lock ends with this block, so giving the slot back does not hold up other requests.
        m_holders[grant.license.id()].remove(grant.serial);
    }
    if (grant.limited)
        return m_slots.giveSlotBack(grant.license, grant.claim);
    return m_store.releaseSeat(grant.license.id());
}

bool SeatPool::mayAnswerFor(const SeatGrant &grant) const
{
    return !grant.limited || m_slots.mayAnswerFor(grant.claim);
}

QHash<QString, qint32> SeatPool::usage() const
{
    QHash<QString, qint32> inUse = m_store.seatsInUse();
    const QHash<QString, qint32> shared = m_slots.slotsInUse();
    // A shared count replaces the store's own for the same license; the two are not added.
    for (auto it = shared.cbegin(); it != shared.cend(); ++it)
        inUse.insert(it.key(), it.value());
    return inUse;
}

SlotSource::Take LocalSlots::takeSlot(const LicenseRecord &license, const SeatRequest &, Revocation &, SlotClaim &)
{
    return m_store.countSeatBelowCount(license.id()) ? Take::Taken : Take::Full;
}

bool LocalSlots::giveSlotBack(const LicenseRecord &license, const SlotClaim &)
{
    return m_store.releaseSeat(license.id());
}

QHash<QString, qint32> LocalSlots::slotsInUse() const
{
    // These seats are already in the store's counts, which usage() starts from.
    return {};
}

} // namespace LicenseServer
