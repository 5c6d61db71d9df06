#pragma once

#include "base/BackgroundLoop.h"
#include "lease/LeaseEvents.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace LicenseServer {

class SeatPool;

// Takes back seats whose users have been idle for longer than the policy's
// HARVEST rules allow, and only for someone who wants one: a waiter in line
// or a request denied for want of a seat. One seat is taken for each such
// request, the longest idle first; nobody waiting, nothing is taken. The
// holder hears "harvested" in its next answer, and the seat goes back to the
// pool, which gives it to the first waiter.
//
// A lease is idle as its client last said, counted on since that heartbeat.
class IdleSeats : public LeaseEvents {
public:
    explicit IdleSeats(SeatPool &pool);
    ~IdleSeats() override;

    void idle(const LeaseIdle &event) override;
    void denied(const LeaseDenied &event) override;
    void released(const LeaseReleased &event) override;
    void parked(const LeaseParked &event) override { forget(event.holder.leaseId); }
    void resumed(const LeaseResumed &event) override { forget(event.holder.leaseId); }
    void lingering(const LeaseLingering &event) override { forget(event.holder.leaseId); }
    void tookLingering(const LeaseResumed &event) override { forget(event.holder.leaseId); }

    // One round of decisions; runs on its own every half second.
    void harvest();

private:
    struct IdleLease {
        LicenseRecord license;
        Holder holder;
        Revocation *revocation = nullptr;
        qint64 idleSeconds = 0;
        qint64 toldAtMs = 0;
        bool taken = false; // revoked, its release not yet told
    };
    // A harvest whose seat went back a moment ago: its waiter may still be
    // on its way to the seat.
    struct RecentHarvest {
        QString licenseId;
        qint64 atMs = 0;
    };

    void forget(const QString &leaseId);
    // With the lock held: the leases to take back for wants, marked taken.
    std::vector<Revocation *> choose(const std::vector<QStringList> &wants, qint64 now);

    SeatPool &m_pool;
    mutable std::mutex m_mutex;
    std::unordered_map<QString, IdleLease> m_leases; // by lease id
    std::vector<QStringList> m_denials;              // licenses full when a request was denied
    std::vector<RecentHarvest> m_recent;
    std::unique_ptr<BackgroundLoop> m_loop;
};

} // namespace LicenseServer
