#include "lease/IdleSeats.h"

#include "base/Logging.h"
#include "base/SteadyClock.h"
#include "seats/SeatPool.h"

#include <algorithm>

namespace LicenseServer {

namespace {

constexpr int harvestIntervalMs = 500;
// How long a harvested seat counts as on its way to the waiter it was taken for.
constexpr qint64 handOverMs = 2000;
// Denials remembered between two rounds; a flood of them takes no more.
constexpr size_t maxDenials = 10000;

} // namespace

IdleSeats::IdleSeats(SeatPool &pool)
    : m_pool(pool), m_loop(std::make_unique<BackgroundLoop>(harvestIntervalMs, [this] { harvest(); }))
{
}

IdleSeats::~IdleSeats()
{
    m_loop.reset();
}

void IdleSeats::idle(const LeaseIdle &event)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    IdleLease &lease = m_leases[event.holder.leaseId];
    if (lease.taken)
        return;
    lease = {event.license, event.holder, event.revocation, event.idleSeconds, steadyNowMs(), false};
}

void IdleSeats::denied(const LeaseDenied &event)
{
    if (event.reason != AcquireOutcome::AllTaken || event.fullLicenses.empty())
        return;
    QStringList licenses;
    for (const LicenseRecord &license : event.fullLicenses)
        licenses << license.id();
    const std::lock_guard<std::mutex> locker(m_mutex);
    if (m_denials.size() < maxDenials)
        m_denials.push_back(licenses);
}

void IdleSeats::released(const LeaseReleased &event)
{
    forget(event.holder.leaseId);
}

// The lease's revocation is no longer the one kept: it ended, or goes on
// elsewhere. A seat taken back for a want is on its way to it.
void IdleSeats::forget(const QString &leaseId)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const auto lease = m_leases.find(leaseId);
    if (lease == m_leases.end())
        return;
    if (lease->second.taken)
        m_recent.push_back({lease->second.license.id(), steadyNowMs()});
    m_leases.erase(lease);
}

void IdleSeats::harvest()
{
    std::vector<QStringList> wants = m_pool.waitersWants();
    const std::lock_guard<std::mutex> locker(m_mutex);
    wants.insert(wants.end(), m_denials.begin(), m_denials.end());
    m_denials.clear();
    // Revoked under the lock: a lease is listed until its release is told,
    // so its revocation is still there. Revoking only wakes its thread.
    for (Revocation *revocation : choose(wants, steadyNowMs()))
        revocation->revoke(LeaseEnd::Harvested);
}

std::vector<Revocation *> IdleSeats::choose(const std::vector<QStringList> &wants, qint64 now)
{
    std::vector<Revocation *> taken;
    m_recent.erase(std::remove_if(m_recent.begin(), m_recent.end(),
                                  [now](const RecentHarvest &recent) { return now - recent.atMs > handOverMs; }),
                   m_recent.end());
    const std::shared_ptr<const SeatPolicy> policy = m_pool.policy();
    if (wants.empty() || m_leases.empty() || !policy)
        return taken;
    // Seats taken already, on their way to someone: each serves one want.
    QStringList onTheirWay;
    for (const RecentHarvest &recent : m_recent)
        onTheirWay << recent.licenseId;
    for (const auto &lease : m_leases) {
        if (lease.second.taken)
            onTheirWay << lease.second.license.id();
    }
    for (const QStringList &want : wants) {
        const auto served = std::find_if(onTheirWay.begin(), onTheirWay.end(),
                                         [&want](const QString &id) { return want.contains(id); });
        if (served != onTheirWay.end()) {
            onTheirWay.erase(served);
            continue;
        }
        IdleLease *longest = nullptr;
        qint64 longestIdle = 0;
        for (auto &entry : m_leases) {
            IdleLease &lease = entry.second;
            if (lease.taken || !want.contains(lease.license.id()))
                continue;
            const qint64 idle = lease.idleSeconds + (now - lease.toldAtMs) / 1000;
            const qint64 limit = policy->harvestSeconds(lease.license, lease.holder);
            if (limit > 0 && idle >= limit && (!longest || idle > longestIdle)) {
                longest = &lease;
                longestIdle = idle;
            }
        }
        if (!longest)
            continue;
        longest->taken = true;
        taken.push_back(longest->revocation);
        logInfoPlain(QStringLiteral("Harvest seat from license '%1' of %2, lease %3: idle for %4 s while someone waits")
                         .arg(longest->license.id(), clientKey(longest->holder.address, longest->holder.port),
                              longest->holder.leaseId)
                         .arg(longestIdle));
    }
    return taken;
}

} // namespace LicenseServer
