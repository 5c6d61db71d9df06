/*
 * Holds ended leases' seats in a list guarded by m_mutex, each with a deadline and a Revocation of
 * its own. keep() binds the pool's seat to that Revocation, and takeBack() binds it to the new
 * lease's. What nobody takes is given back by sweep(), run by the background loop, or by stop(). A
 * seat leaves the list under the lock and is given back after it, so exactly one of these paths
 * handles it.
 */
#include "lease/LingeringSeats.h"

#include "base/SteadyClock.h"

namespace LicenseServer {

namespace {

constexpr int sweepIntervalMs = 200;

// The ends a holder chose or caused: a seat the server or an administrator
// took back, or that moved on, does not linger.
bool mayLinger(LeaseEnd end)
{
    switch (end) {
    case LeaseEnd::Released:
    case LeaseEnd::ConnectionClosed:
    case LeaseEnd::HeartbeatTimedOut:
    case LeaseEnd::MalformedHeartbeat:
    case LeaseEnd::WriteFailed:
        return true;
    default:
        return false;
    }
}

} // namespace

LingeringSeats::LingeringSeats(SeatPool &pool, LeaseEvents &events)
    : m_pool(pool), m_events(events), m_sweeper(std::make_unique<BackgroundLoop>(sweepIntervalMs, [this] { sweep(); }))
{
}

LingeringSeats::~LingeringSeats()
{
    m_sweeper.reset();
}

bool LingeringSeats::keep(const SeatGrant &grant, const LeaseGranted &granted, LeaseEnd end)
{
    const Holder &holder = granted.holder;
    // Kept for the same user and host: a client that names neither has no
    // one to keep it for.
    if (!mayLinger(end) || holder.user.isEmpty() || holder.host.isEmpty())
        return false;
    const std::shared_ptr<const SeatPolicy> policy = m_pool.policy();
    const qint64 seconds = policy ? policy->lingerSeconds(grant.license, holder) : 0;
    if (seconds <= 0)
        return false;
    auto revocation = std::make_unique<Revocation>();
    // From here the pool revokes through the Revocation kept here, since the ended session's own
    // goes away with the session.
    if (!m_pool.rebind(grant, *revocation))
        return false; // its slot was taken back meanwhile
    Seat seat{grant, granted, end, steadyNowMs() + seconds * 1000, std::move(revocation)};
    // The Revocation lives on the heap, so this pointer stays good when the Seat moves into the
    // list.
    seat.granted.revocation = seat.revocation.get();
    const std::lock_guard<std::mutex> locker(m_mutex);
    // Told under the lock: nobody takes the seat before removals reach it here.
    m_events.lingering({grant.serial, holder, grant.license, seat.revocation.get(), seconds});
    m_seats.push_back(std::move(seat));
    return true;
}

bool LingeringSeats::takeBack(const SeatRequest &request, Revocation &revocation, SeatGrant &grant,
                              LeaseGranted &granted)
{
    const Holder &asking = request.holder;
    if (asking.user.isEmpty() || asking.host.isEmpty())
        return false;
    std::list<Seat> taken;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        for (auto seat = m_seats.begin(); seat != m_seats.end(); ++seat) {
            const Holder &holder = seat->granted.holder;
            // A revoked seat is passed over and left for sweep(), which gives it back with the
            // reason it was revoked for.
            if (holder.user == asking.user && sameHost(holder.host, asking.host) && !seat->revocation->isRevoked()
                && seat->grant.license.matches(request.product, request.version)) {
                // The node now belongs to taken, so the loop must stop here: going on from this
                // iterator would walk the wrong list.
                taken.splice(taken.end(), m_seats, seat);
                break;
            }
        }
    }
    if (taken.empty())
        return false;
    Seat &seat = taken.front();
    if (!m_pool.rebind(seat.grant, revocation)) {
        giveBack(seat, seat.revocation->isRevoked() ? seat.revocation->why() : LeaseEnd::ClusterLeaseLost);
        return false;
    }
    grant = seat.grant;
    granted = seat.granted;
    granted.holder = asking;
    granted.holder.leaseId = seat.granted.holder.leaseId; // the same lease goes on
    granted.revocation = &revocation;
    // The Revocation kept here dies with taken on return, so removals must be pointed at the new
    // lease's now.
    m_events.tookLingering({grant.serial, seat.granted.holder, granted.holder, grant.license, &revocation, false});
    return true;
}

void LingeringSeats::giveBack(Seat &seat, LeaseEnd end)
{
    const bool licenseLoaded = m_pool.release(seat.grant);
    m_events.released({seat.grant.serial, seat.granted.holder, seat.grant.license, end,
                       releaseCauseOf(end, !licenseLoaded)});
}

void LingeringSeats::sweep()
{
    std::list<Seat> due;
    {
        const qint64 now = steadyNowMs();
        const std::lock_guard<std::mutex> locker(m_mutex);
        for (auto seat = m_seats.begin(); seat != m_seats.end();) {
            // Fetched before the splice, after which the iterator would lead on through due
            // instead of m_seats.
            const auto next = std::next(seat);
            if (seat->untilMs <= now || seat->revocation->isRevoked())
                due.splice(due.end(), m_seats, seat);
            seat = next;
        }
    }
    // A seat that ran out is told with the end its lease had, so one kept after Released goes back
    // as Released.
    for (Seat &seat : due)
        giveBack(seat, seat.revocation->isRevoked() ? seat.revocation->why() : seat.end);
}

void LingeringSeats::stop()
{
    // Sweeping ends first, so that the seats are told as ServerStopping and not by a last sweep.
    m_sweeper.reset();
    std::list<Seat> all;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        all.swap(m_seats);
    }
    for (Seat &seat : all)
        giveBack(seat, LeaseEnd::ServerStopping);
}

} // namespace LicenseServer
