#pragma once

#include "cluster/ClusterRecords.h"
#include "cluster/KeyValueStore.h"
#include "cluster/SafetyClock.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace LicenseServer {

class ServerMetrics;

// What rides on a node's lease: the seats it holds. The keeper tells it of a
// lost lease and of each renewal, and gives it the time between renewals.
class SessionRider {
public:
    virtual ~SessionRider() = default;
    // The lease is gone: every seat on it is someone else's to take. Returns
    // the number of leases it ended.
    virtual int leaseLost() = 0;
    virtual void renewed(qint64 leaseId) = 0;
    virtual bool hasPendingWork() const = 0;
    virtual void doPendingWork(qint64 leaseId) = 0;
};

// A node's membership of the cluster: one lease, renewed in the background.
// A node that has not renewed for the TTL less a margin, counted from the
// last renewal it sent, stops granting and ends every lease it holds before
// etcd can give those seats to anyone else. The deadline lives here, on a
// clock that counts through a suspend; mayAnswerFor reads it without a lock,
// so no call the keeper is stuck in can delay the stop. The node joins
// again, with a new lease, once etcd answers.
class ClusterSession {
public:
    using Clock = SafetyClock;
    using Now = std::function<Clock::time_point()>;

    static constexpr int leaseTtlSeconds = 15;
    static constexpr int renewIntervalMs = 5000;
    static constexpr int safetyMarginMs = 3000;
    // After a failed join or renewal, the next try comes this soon.
    static constexpr int retryIntervalMs = 1000;
    // One etcd call of the keeper takes at most this long.
    static constexpr int callBudgetMs = 2000;

    ClusterSession(KeyValueStore &store, const NodeRecord &record, ServerMetrics *metrics, Now now = &Clock::now);
    // Ends the keeper and revokes the lease, which frees the node's seats at once.
    ~ClusterSession();
    ClusterSession(const ClusterSession &) = delete;
    ClusterSession &operator=(const ClusterSession &) = delete;

    void setRider(SessionRider *rider) { m_rider = rider; }
    // Tries to join once; startKeeper then keeps the lease on a thread of its own.
    void joinOnce(const QString &licensesDigest);
    void startKeeper();
    // One round of the keeper: join, renew, lose, or spare-time work; returns
    // when the next round is due. The keeper thread calls it in a loop.
    Clock::time_point keepOnce();

    // This node's lease, 0 while it holds none.
    qint64 leaseId() const { return m_leaseId; }
    // Whether a seat claimed on leaseId may still be answered for: the lease
    // is current and its deadline has not passed.
    bool mayAnswerFor(qint64 leaseId) const;
    // How long a call may take and still end before the deadline.
    int budgetBeforeDeadline() const;
    void publish(const QString &licensesDigest);
    // The same for the seat policy's digest.
    void publishPolicy(const QString &policyDigest);
    // The node is stopping: its seats go with the revoked lease.
    void beginLeaving() { m_leaving = true; }
    bool isLeaving() const { return m_leaving; }
    NodeDigests digests() const;
    QString nodeName() const { return m_record.name; }
    // An outage is logged once, until etcd answers again.
    void reportFailure(const QString &what, const KvStatus &status);

private:
    void keep();
    void join();
    bool renew();
    void republish();
    bool putNodeRecord(qint64 leaseId, bool joining, int budgetMs);
    void reportNameConflict(const KeyValue &existing);
    void loseLease(std::unique_lock<std::mutex> &lock, const QString &why);
    void revokeLease(qint64 leaseId, int budgetMs);
    Clock::time_point deadline() const { return Clock::time_point(Clock::duration(m_deadline.load())); }
    void setDeadline(Clock::time_point deadline) { m_deadline = deadline.time_since_epoch().count(); }

    KeyValueStore &m_store;
    const NodeRecord m_record;
    ServerMetrics *const m_metrics;
    const Now m_now;
    SessionRider *m_rider = nullptr;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_keeper;
    bool m_stopping = false;
    std::atomic<bool> m_leaving{false};
    // Written under m_mutex, read without it by mayAnswerFor.
    std::atomic<qint64> m_leaseId{0};
    std::atomic<Clock::rep> m_deadline{0};
    qint64 m_staleLeaseId = 0; // a lost lease, revoked once etcd answers
    Clock::time_point m_nextRenewal;
    Clock::time_point m_nextJoin;
    NodeDigests m_digests;
    bool m_republish = false;
    bool m_failureReported = false;
    bool m_nameConflictReported = false;
};

} // namespace LicenseServer
