#pragma once

#include "LicenseRecord.h"
#include "LicenseStore.h"
#include "cluster/EtcdGateway.h"
#include "cluster/SafetyClock.h"

#include <QHash>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace LicenseServer {

struct ClusterSettings;
struct ServerInfo;

// Who a seat is for; written into the seat's key for anyone reading etcd.
struct SeatHolder {
    QString client;
    QString product;
    QString version;
    QString user; // as the client named them, or empty
    QString host;
    QString leaseId;
};

// A seat of a limited license held in etcd: the key, the exact value this
// node wrote there, and the node lease it hangs on.
struct SeatClaim {
    QByteArray key;
    QByteArray value;
    qint64 leaseId = 0;
    quint64 number = 0; // the claim among this process's claims
    bool isHeld() const { return !key.isEmpty(); }
};

// A node as it published itself.
struct ClusterMember {
    QString name;
    QString address;
    QString version;
    QString started;
    QString licensesDigest;
};

// A seat held anywhere in the cluster, as its seat record tells.
struct ClusterHolder {
    QString license;
    QString node;
    QString client;
    QString user;
    QString host;
    QString since;
    QString leaseId;
};

// What the status page shows of the cluster.
struct ClusterView {
    QString nodeName;
    bool leaseHeld = false;
    QString ownDigest;
    bool reachable = false; // etcd answered the reads below
    QString errorText;
    QList<ClusterMember> members;
    QHash<QString, int> seatsInUse; // cluster-wide, by license id
    QList<ClusterHolder> holders;   // every seat of a limited license, cluster-wide
};

// This daemon as one node of a cluster whose seat pool lives in etcd.
//
// The node holds one etcd lease and renews it in the background. A seat of a
// limited license is the key <prefix>/seats/<license id>/<slot>, created only
// if absent and hung on the node's lease: a node that dies frees its seats
// when the lease expires. A node that has not renewed its lease for the TTL
// less a margin, counted from the last renewal it sent, stops granting and
// ends every lease it holds before etcd can give those seats to anyone else,
// so no seat is held twice even across a partition. It joins again, with a
// new lease, once etcd answers.
class ClusterNode {
public:
    static constexpr int leaseTtlSeconds = 15;
    static constexpr int renewIntervalMs = 5000;
    static constexpr int safetyMarginMs = 3000;
    // After a failed join or renewal, the next try comes this soon.
    static constexpr int retryIntervalMs = 1000;
    // One etcd call of an acquire, a release or the keeper takes at most this long.
    static constexpr int callBudgetMs = 2000;

    // Why the node took a seat back from its holder.
    enum class SeatLoss { LeaseLost, KeyDeleted };
    using Revoke = std::function<void(SeatLoss)>;

    ClusterNode(const ClusterSettings &settings, const ServerInfo &info);
    // Ends the keeper and revokes the lease, which frees this node's seats at once.
    ~ClusterNode();

    // Tries to join once, then keeps the lease on a thread of its own.
    void start(const QHash<QString, LicenseRecord> &licenses);
    // Publishes the digest of a new set of licenses.
    void publishLicenses(const QHash<QString, LicenseRecord> &licenses);
    // The node is stopping: seats are no longer deleted one by one, as the
    // revoked lease takes them all.
    void beginLeaving();

    // The cluster's counterpart of LicenseStore::acquireSeat: the same
    // candidates in the same order; a seat of a limited license is taken in
    // etcd, a seat of an unlimited one locally. revoke is called, from another
    // thread, when the node loses the seat with its lease or finds its key
    // gone; it stays callable until releaseSeat.
    // This node's etcd lease, 0 while it holds none.
    qint64 leaseId() const { return m_leaseId; }

    bool acquireSeat(LicenseStore &store, const QString &product, const QString &version, const SeatHolder &holder,
                     const Revoke &revoke, LicenseRecord &license, AcquireOutcome &outcome, SeatClaim &claim);
    // Gives a claimed seat back in etcd; a failed delete is retried in the
    // background for as long as the lease lasts.
    void releaseSeat(const SeatClaim &claim);
    // Whether the node may still answer for a claimed seat: its lease is the
    // claim's and its deadline has not passed. Called on the worker's own
    // thread before every grant and heartbeat answer; takes no lock, so no
    // keeper call can delay it. Always true for a seat held locally.
    bool mayAnswerFor(const SeatClaim &claim) const;

    ClusterView view();

private:
    using Clock = SafetyClock;
    enum class SlotResult { Claimed, Taken, Changed, Failed };

    bool claimSlot(const LicenseRecord &license, const SeatHolder &holder, const Revoke &revoke, SeatClaim &claim,
                   bool &unavailable);
    SlotResult tryCreate(const QByteArray &key, const QByteArray &value, qint64 leaseId, const QByteArray &guardPrefix,
                         qint64 guardRevision);
    bool deleteSeat(const SeatClaim &claim, int budgetMs);
    QByteArray seatPrefix(const QString &licenseId) const;

    void keepLease();
    void join();
    bool renew();
    void checkSeatKeys();
    struct Holder;
    int takeBackSeats(const std::function<bool(quint64 number, const Holder &holder)> &keyIsGone);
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
    EtcdGateway m_gateway;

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
    struct Holder {
        QByteArray key;
        Revoke revoke;
    };
    QHash<quint64, Holder> m_holders; // the seats held now, by claim number
    quint64 m_nextClaimNumber = 1;
    QList<SeatClaim> m_pendingReleases;
    QString m_digest;
    bool m_republish = false;
    bool m_failureReported = false; // an outage is logged once
    bool m_nameConflictReported = false; // so is a name held by another node
};

// The digest nodes compare to see whether they loaded the same licenses.
QString licensesDigest(const QHash<QString, LicenseRecord> &licenses);

} // namespace LicenseServer
