#pragma once

#include "LicenseRecord.h"
#include "SeatPool.h"
#include "cluster/ClusterDirectory.h"
#include "cluster/EtcdGateway.h"
#include "cluster/SafetyClock.h"

#include <QHash>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace LicenseServer {

class LicenseStore;
class ServerMetrics;
struct ClusterSettings;
struct ServerInfo;

// This daemon as one node of a cluster whose seat pool lives in etcd.
//
// The node holds one etcd lease and renews it in the background. A seat of a
// limited license is the key <prefix>/seats/<license id>/<slot>, created only
// if absent and hung on the node's lease: a node that dies frees its seats
// when the lease expires. A node that has not renewed its lease for the TTL
// less a margin, counted from the last renewal it sent, stops granting and
// ends every lease it holds before etcd can give those seats to anyone else,
// so no seat is held twice even across a partition. It joins again, with a
// new lease, once etcd answers. As the seat pool's slot source, it counts
// each seat it claims in the store as one of this node's.
class ClusterNode : public SlotSource {
public:
    static constexpr int leaseTtlSeconds = 15;
    static constexpr int renewIntervalMs = 5000;
    static constexpr int safetyMarginMs = 3000;
    // After a failed join or renewal, the next try comes this soon.
    static constexpr int retryIntervalMs = 1000;
    // One etcd call of an acquire, a release or the keeper takes at most this long.
    static constexpr int callBudgetMs = 2000;

    ClusterNode(const ClusterSettings &settings, const ServerInfo &info, LicenseStore &store, ServerMetrics &metrics);
    // Ends the keeper and revokes the lease, which frees this node's seats at once.
    ~ClusterNode() override;

    // Tries to join once, then keeps the lease on a thread of its own.
    void start(const QHash<QString, LicenseRecord> &licenses);
    // Publishes the digest of a new set of licenses.
    void publishLicenses(const QHash<QString, LicenseRecord> &licenses);
    // The node is stopping: seats are no longer deleted one by one, as the
    // revoked lease takes them all.
    void beginLeaving();

    // This node's etcd lease, 0 while it holds none.
    qint64 leaseId() const { return m_leaseId; }

    // Claims a slot of the license in etcd. The revocation is called, from
    // another thread, when the node loses the seat with its lease or finds
    // its key gone; it stays callable until giveSlotBack.
    Take takeSlot(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation,
                  SlotClaim &claim) override;
    // Gives a claimed seat back in etcd; a failed delete is retried in the
    // background for as long as the lease lasts.
    bool giveSlotBack(const LicenseRecord &license, const SlotClaim &claim) override;
    // Whether the node may still answer for a claimed seat: its lease is the
    // claim's and its deadline has not passed. Takes no lock, so no keeper
    // call can delay it.
    bool mayAnswerFor(const SlotClaim &claim) const override;
    // Seats in use cluster-wide; empty while etcd cannot be read.
    QHash<QString, qint32> slotsInUse() const override;

    // The directory's last reading, with this node's own state as it is now.
    ClusterView view() const;

private:
    using Clock = SafetyClock;
    enum class SlotResult { Claimed, Taken, Changed, Failed };

    bool claimSlot(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation, SlotClaim &claim,
                   bool &unavailable);
    void releaseClaim(const SlotClaim &claim);

    SlotResult tryCreate(const QByteArray &key, const QByteArray &value, qint64 leaseId, const QByteArray &guardPrefix,
                         qint64 guardRevision);
    bool deleteSeat(const SlotClaim &claim, int budgetMs);
    QByteArray seatPrefix(const QString &licenseId) const;

    void keepLease();
    void join();
    bool renew();
    void checkSeatKeys();
    struct HeldSeat;
    int takeBackSeats(const std::function<bool(quint64 number, const HeldSeat &holder)> &keyIsGone);
    void logDeletedKeys(int count) const;
    void retryReleases();
    bool putNodeRecord(qint64 leaseId, bool joining, int budgetMs);
    void loseLease(std::unique_lock<std::mutex> &lock, const QString &why);
    void revokeLease(qint64 leaseId, int budgetMs);
    int budgetBeforeDeadline() const;
    Clock::time_point grantDeadline() const { return Clock::time_point(Clock::duration(m_grantDeadline.load())); }
    void setGrantDeadline(Clock::time_point deadline) { m_grantDeadline = deadline.time_since_epoch().count(); }
    void reportFailure(const QString &what, const QString &errorText);

    const QString m_nodeName;
    const QByteArray m_prefix;
    const QString m_address;
    const QString m_version;
    const QString m_started;
    LicenseStore &m_store;
    ServerMetrics &m_metrics;
    EtcdGateway m_gateway;
    // Declared after the gateway it reads through, so it stops first.
    ClusterDirectory m_directory;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_keeper;
    bool m_stopping = false;
    bool m_leaving = false;
    // Written under m_mutex, read without it by mayAnswerFor.
    std::atomic<qint64> m_leaseId{0}; // 0 while no lease is held
    qint64 m_staleLeaseId = 0; // a lost lease, revoked once etcd answers
    std::atomic<Clock::rep> m_grantDeadline{0};
    Clock::time_point m_nextRenewal;
    Clock::time_point m_nextJoin;
    struct HeldSeat {
        QByteArray key;
        Revocation *revocation;
    };
    QHash<quint64, HeldSeat> m_holders; // the seats held now, by claim number
    quint64 m_nextClaimNumber = 1;
    QList<SlotClaim> m_pendingReleases;
    QString m_digest;
    bool m_republish = false;
    bool m_failureReported = false; // an outage is logged once
    bool m_nameConflictReported = false; // so is a name held by another node
};

// The digest nodes compare to see whether they loaded the same licenses.
QString licensesDigest(const QHash<QString, LicenseRecord> &licenses);

} // namespace LicenseServer
