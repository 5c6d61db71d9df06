#include "SeatPool.h"

#include "LicenseStore.h"

namespace LicenseServer {

void Revocation::revoke(LeaseEnd why)
{
    int none = -1;
    if (m_why.compare_exchange_strong(none, static_cast<int>(why)) && m_interrupt)
        m_interrupt();
}

Acquisition SeatPool::acquire(const SeatRequest &request, Revocation &revocation)
{
    // Process-wide: the journal keys a grant and its release by it.
    static std::atomic<quint64> lastSerial{0};
    Acquisition result;
    const std::vector<LicenseRecord> candidates = m_store.candidates(request.product, request.version);
    if (candidates.empty()) {
        result.outcome = m_store.outcomeWithoutCandidates(request.product, request.version, &result.lastEnd);
        return result;
    }
    bool unavailable = false;
    for (const LicenseRecord &candidate : candidates) {
        SeatGrant &grant = result.grant;
        grant.limited = candidate.count() != 0;
        if (!grant.limited) {
            m_store.countSeat(candidate.id());
        } else {
            const SlotSource::Take take = m_slots.takeSlot(candidate, request, revocation, grant.claim);
            unavailable = unavailable || take == SlotSource::Take::Unavailable;
            if (take != SlotSource::Take::Taken) {
                result.fullLicenses.push_back(candidate);
                continue;
            }
        }
        grant.license = candidate;
        grant.serial = ++lastSerial;
        result.outcome = AcquireOutcome::Granted;
        result.fullLicenses.clear();
        return result;
    }
    result.outcome = unavailable ? AcquireOutcome::ClusterUnavailable : AcquireOutcome::AllTaken;
    if (unavailable)
        result.fullLicenses.clear();
    return result;
}

bool SeatPool::release(const SeatGrant &grant)
{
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
    return {};
}

} // namespace LicenseServer
