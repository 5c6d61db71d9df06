/*
 * Holds this node's place in the cluster through one etcd lease, with the node's record written on
 * it, and stops the node from granting once that lease can no longer be relied on. joinOnce makes
 * the first attempt on the caller's thread; startKeeper then runs keepOnce in a loop, which loses,
 * joins, renews or does spare work as the time demands. Other threads leave a new digest and a
 * flag under m_mutex and wake the keeper, which does the writing. The mutex is not held across an
 * etcd call, as the helpers lock it themselves.
 */
#include "cluster/ClusterSession.h"

#include "base/Logging.h"
#include "monitoring/ServerMetrics.h"


namespace LicenseServer {

ClusterSession::ClusterSession(KeyValueStore &store, const NodeRecord &record, ServerMetrics *metrics, Now now)
    : m_store(store), m_record(record), m_metrics(metrics), m_now(std::move(now))
{
}

// The keeper is joined before the lease is read: a round in progress may still be completing a
// join, and the lease it gets is then revoked here too.
ClusterSession::~ClusterSession()
{
    {
        // Set under the mutex, so the keeper cannot test m_stopping, miss the notification and
        // then sleep until its next round.
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_keeper.joinable())
        m_keeper.join();
    // Only this thread is left to touch the lease now.
    const qint64 leaseId = m_leaseId;
    // Cleared before the revoke, so mayAnswerFor already says no when etcd frees the seats.
    m_leaseId = 0;
    if (leaseId != 0)
        revokeLease(leaseId, callBudgetMs);
    if (m_metrics)
        m_metrics->clusterLeaseHeld = 0;
}

// The digest is stored first because join writes it into the node's record. A failed attempt is
// not returned to the caller: leaseId() stays 0 and the keeper tries again.
void ClusterSession::joinOnce(const QString &licensesDigest)
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_digests.licenses = licensesDigest;
    }
    join();
}

// Call it once, after setRider: the keeper reads m_rider without a lock, and assigning over a
// running std::thread terminates the process.
void ClusterSession::startKeeper()
{
    m_keeper = std::thread([this] { keep(); });
}

// Does no etcd call itself. The flag stays set until a keeper round picks it up, so a digest given
// while no lease is held waits for one.
void ClusterSession::publish(const QString &licensesDigest)
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_digests.licenses = licensesDigest;
        m_republish = true;
    }
    m_wake.notify_all();
}

void ClusterSession::publishPolicy(const QString &policyDigest)
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_digests.policy = policyDigest;
        m_republish = true;
    }
    m_wake.notify_all();
}

NodeDigests ClusterSession::digests() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_digests;
}

bool ClusterSession::mayAnswerFor(qint64 leaseId) const
{
    // The deadline first: a lease still current after it was read had at
    // least that deadline.
    const Clock::time_point until = deadline();
    return leaseId != 0 && m_leaseId.load() == leaseId && m_now() < until;
}

// Keeps 100 ms in reserve and clamps to 1..callBudgetMs: 12000 ms left gives 2000, 1500 left gives
// 1400, and a passed deadline gives 1 rather than a negative time-out. It reads atomics alone, so
// it may be called with or without m_mutex.
int ClusterSession::budgetBeforeDeadline() const
{
    const qint64 left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - m_now()).count() - 100;
    return static_cast<int>(qBound<qint64>(1, left, callBudgetMs));
}

void ClusterSession::keep()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        // keepOnce locks the mutex itself, so it must be free here. A returned time of now makes
        // the wait below end at once and the next round follow directly.
        lock.unlock();
        const Clock::time_point next = keepOnce();
        lock.lock();
        // A new digest or the stop wakes the keeper early.
        if (!m_stopping)
            m_wake.wait_until(lock, next);
    }
}

ClusterSession::Clock::time_point ClusterSession::keepOnce()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const Clock::time_point now = m_now();
    // Checked before anything that may block, so an overdue lease is given up before another etcd
    // call is tried.
    if (m_leaseId != 0 && now >= deadline()) {
        loseLease(lock, QStringLiteral("its lease was not renewed in time"));
        return now;
    }
    if (m_leaseId == 0) {
        if (now < m_nextJoin)
            return m_nextJoin;
        lock.unlock();
        join();
        return now;
    }
    const qint64 leaseId = m_leaseId;
    if (now >= m_nextRenewal) {
        lock.unlock();
        if (renew() && m_rider)
            m_rider->renewed(leaseId);
        return now;
    }
    const bool republishing = m_republish;
    // hasPendingWork is asked with m_mutex held, so it must not call a session method that locks
    // it, such as digests or publish.
    if (!republishing && !(m_rider && m_rider->hasPendingWork()))
        return std::min(m_nextRenewal, deadline());
    lock.unlock();
    if (republishing)
        republish();
    if (m_rider)
        m_rider->doPendingWork(leaseId);
    lock.lock();
    // Comes back within a second even if the renewal is further off, so that a failed republish or
    // work the rider has left over is soon tried again.
    return std::min(m_nextRenewal, m_now() + std::chrono::milliseconds(retryIntervalMs));
}

void ClusterSession::join()
{
    qint64 stale = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        stale = m_staleLeaseId;
        // Set before the attempt, so every way of failing below already has its pause before the
        // next try.
        m_nextJoin = m_now() + std::chrono::milliseconds(retryIntervalMs);
    }
    // The seats of a lost lease are freed at once rather than at its expiry.
    if (stale != 0)
        revokeLease(stale, callBudgetMs);
    // Taken before the request leaves: etcd starts the TTL later than this, so a deadline counted
    // from here errs on the early side. With a TTL of 15 s it falls 12 s after sending.
    const Clock::time_point sent = m_now();
    qint64 leaseId = 0;
    qint64 ttlSeconds = 0;
    const KvStatus granted = m_store.grantLease(leaseTtlSeconds, leaseId, ttlSeconds, callBudgetMs);
    if (!granted.ok()) {
        reportFailure(QStringLiteral("join"), granted);
        return;
    }
    // Must come before m_leaseId is stored, or mayAnswerFor could pair the new lease with an old
    // deadline.
    setDeadline(sent + std::chrono::milliseconds(ttlSeconds * 1000 - safetyMarginMs));
    if (!putNodeRecord(leaseId, true, callBudgetMs)) {
        revokeLease(leaseId, callBudgetMs);
        return;
    }
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_leaseId = leaseId; // when stopping, the destructor revokes it
        // The stale id is kept until a join succeeds, so each failed attempt is followed by
        // another try at revoking it.
        if (m_staleLeaseId == stale)
            m_staleLeaseId = 0;
        m_nextRenewal = sent + std::chrono::milliseconds(renewIntervalMs);
        m_failureReported = false;
        m_nameConflictReported = false;
    }
    if (m_metrics)
        m_metrics->clusterLeaseHeld = 1;
    logInfoPlain(QStringLiteral("Cluster: node '%1' joined the cluster at %2 with lease %3 (TTL %4 s)")
                     .arg(m_record.name, m_record.endpoints)
                     .arg(leaseId)
                     .arg(ttlSeconds));
}

bool ClusterSession::renew()
{
    qint64 leaseId = 0;
    int budget = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        leaseId = m_leaseId;
        budget = budgetBeforeDeadline();
    }
    const Clock::time_point sent = m_now();
    qint64 ttlSeconds = 0;
    const KvStatus renewed = m_store.keepAlive(leaseId, ttlSeconds, budget);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_leaseId != leaseId)
        return false;
    if (!renewed.ok()) {
        // The deadline is left as it was. With a 15 s TTL, renewals start 5 s after the last one
        // sent and can be retried each second until 12 s.
        m_nextRenewal = m_now() + std::chrono::milliseconds(retryIntervalMs);
        lock.unlock();
        reportFailure(QStringLiteral("renew its lease"), renewed);
        return false;
    }
    if (ttlSeconds <= 0) {
        loseLease(lock, QStringLiteral("etcd says its lease %1 has expired").arg(leaseId));
        return false;
    }
    setDeadline(sent + std::chrono::milliseconds(ttlSeconds * 1000 - safetyMarginMs));
    m_nextRenewal = sent + std::chrono::milliseconds(renewIntervalMs);
    if (m_failureReported) {
        m_failureReported = false;
        lock.unlock();
        logInfoPlain(QStringLiteral("Cluster: etcd answers again; lease %1 renewed").arg(leaseId));
    }
    return true;
}

// A failing republish is tried again in the keeper's next spare time.
void ClusterSession::republish()
{
    qint64 leaseId = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        leaseId = m_leaseId;
        // Cleared before the write: a digest published meanwhile sets it again and is not lost.
        m_republish = false;
    }
    if (!putNodeRecord(leaseId, false, budgetBeforeDeadline())) {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_republish = true;
    }
}

// The node's record hangs on its lease. Joining creates it only where no
// record is: the name of a live node is not taken over, so that two nodes
// with one name cannot both join. A republish changes only the node's own.
bool ClusterSession::putNodeRecord(qint64 leaseId, bool joining, int budgetMs)
{
    // digests() locks m_mutex, so callers must not hold it.
    const KeyValue kv{m_record.prefix + "/nodes/" + m_record.name.toUtf8(), nodeRecordValue(m_record, digests()), leaseId};
    KvStatus status;
    if (!joining) {
        bool written = false;
        status = m_store.putIfOnLease(kv, written, budgetMs);
        if (status.ok())
            return written;
    } else {
        CreateResult result = CreateResult::Created;
        KeyValue existing;
        status = m_store.createIfAbsent(kv, {}, 0, result, existing, budgetMs);
        if (status.ok() && result != CreateResult::Created)
            reportNameConflict(existing);
        if (status.ok())
            return result == CreateResult::Created;
    }
    reportFailure(QStringLiteral("publish itself"), status);
    return false;
}

void ClusterSession::reportNameConflict(const KeyValue &existing)
{
    qint64 stale = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        stale = m_staleLeaseId;
        if (std::exchange(m_nameConflictReported, true))
            return;
    }
    // The record found is this node's own, left on the lease it lost, and not a second node with
    // the same name.
    if (stale != 0 && existing.lease == stale) {
        qWarning().noquote() << QStringLiteral("Cluster: node '%1' waits for its lost lease %2, which still holds its "
                                               "record, to end before it joins again")
                                    .arg(m_record.name)
                                    .arg(stale);
        return;
    }
    const ClusterMember holder = parseNodeRecord(existing.value);
    qCritical().noquote() << QStringLiteral("Cluster: node '%1' does not join: another live node, at %2 and started "
                                            "%3, has the same name. Give each node a nodeName of its own; this node "
                                            "joins once the name is free.")
                                 .arg(m_record.name,
                                      holder.address.isEmpty() ? QStringLiteral("an unknown address") : holder.address,
                                      holder.started.isEmpty() ? QStringLiteral("an unknown time") : holder.started);
}

// Stops granting first, then ends every lease that holds a seat: their keys
// hang on the lost lease and are someone else's to take once it expires.
void ClusterSession::loseLease(std::unique_lock<std::mutex> &lock, const QString &why)
{
    m_staleLeaseId = m_leaseId;
    m_leaseId = 0;
    m_nextJoin = m_now();
    // The rider runs unlocked, so it may call back into the session. By now m_leaseId is 0, so no
    // seat is answered for while its leases are being ended.
    lock.unlock();
    const int ended = m_rider ? m_rider->leaseLost() : 0;
    if (m_metrics) {
        m_metrics->clusterLeaseHeld = 0;
        ++m_metrics->clusterLeaseLosses;
    }
    qCritical().noquote() << QStringLiteral("Cluster: node '%1' stops granting because %2; ending the %3 leases "
                                            "that hold cluster seats")
                                 .arg(m_record.name, why)
                                 .arg(ended);
    lock.lock();
}

void ClusterSession::revokeLease(qint64 leaseId, int budgetMs)
{
    if (m_store.revokeLease(leaseId, budgetMs).ok())
        logInfoPlain(QStringLiteral("Cluster: lease %1 of node '%2' revoked").arg(leaseId).arg(m_record.name));
}

void ClusterSession::reportFailure(const QString &what, const KvStatus &status)
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        // One flag serves join, renewal and publishing alike; a successful join or renewal clears
        // it.
        if (std::exchange(m_failureReported, true))
            return;
    }
    qWarning().noquote() << QStringLiteral("Cluster: node '%1' cannot %2: %3").arg(m_record.name, what, status.errorText);
}

} // namespace LicenseServer
