/*
 * Keeps the server's counters: how leases ended, how long etcd requests took, and which products
 * and licenses were denied. Callers report events through the count and observe methods, and the
 * getters hand out copies. The denial tables share denialMutex; the lease and etcd counters are
 * updated without it. The name functions turn enum values into fixed label texts.
 */
#include "ServerMetrics.h"

#include "LeaseSession.h"
#include "Logging.h"

namespace LicenseServer {

// Stands in for product names that arrive once the table of names is full.
const QString ServerMetrics::otherProducts = QStringLiteral("(other products)");

ServerMetrics &ServerMetrics::instance()
{
    // Built on the first call; the language makes that initialization safe between threads.
    static ServerMetrics metrics;
    return metrics;
}

const char *ServerMetrics::releaseCauseName(ReleaseCause cause)
{
    switch (cause) {
    case ReleaseCause::HeartbeatTimeout:
        return "heartbeat_timeout";
    case ReleaseCause::Closed:
        return "closed";
    case ReleaseCause::MalformedHeartbeat:
        return "malformed_heartbeat";
    case ReleaseCause::WriteFailed:
        return "write_failed";
    case ReleaseCause::ClusterLeaseLost:
        return "cluster_lease_lost";
    case ReleaseCause::SeatKeyDeleted:
        return "seat_key_deleted";
    case ReleaseCause::AdminRemoved:
        return "admin_removed";
    // Count is no cause of its own and shares this text. With no default label, the compiler can
    // warn when a new enumerator is not handled.
    case ReleaseCause::ServerStopped:
    case ReleaseCause::Count:
        break;
    }
    return "server_stopped";
}

const char *ServerMetrics::denialReasonName(AcquireOutcome reason)
{
    switch (reason) {
    case AcquireOutcome::AllTaken:
        return "all_taken";
    case AcquireOutcome::ClusterUnavailable:
        return "cluster_unavailable";
    case AcquireOutcome::Expired:
        return "expired";
    case AcquireOutcome::Draining:
        return "draining";
    case AcquireOutcome::HeldOff:
        return "held_off";
    // Neither Granted nor an unlisted value has a text of its own; they come out as no_license.
    case AcquireOutcome::NoLicense:
    case AcquireOutcome::Granted:
        break;
    }
    return "no_license";
}

ServerMetrics::ReleaseCause ServerMetrics::releaseCauseOf(LeaseEnd end)
{
    switch (end) {
    case LeaseEnd::HeartbeatTimedOut:
        return ReleaseCause::HeartbeatTimeout;
    case LeaseEnd::ConnectionClosed:
        return ReleaseCause::Closed;
    case LeaseEnd::MalformedHeartbeat:
        return ReleaseCause::MalformedHeartbeat;
    case LeaseEnd::WriteFailed:
        return ReleaseCause::WriteFailed;
    case LeaseEnd::ServerStopping:
        return ReleaseCause::ServerStopped;
    case LeaseEnd::ClusterLeaseLost:
        return ReleaseCause::ClusterLeaseLost;
    case LeaseEnd::SeatKeyDeleted:
        return ReleaseCause::SeatKeyDeleted;
    case LeaseEnd::AdminRemoved:
        return ReleaseCause::AdminRemoved;
    // These two map to Count, the marker for an end that is not counted as a release;
    // countLeaseEnd() skips it.
    case LeaseEnd::MalformedAcquire:
    case LeaseEnd::Denied:
        break;
    }
    return ReleaseCause::Count;
}

void ServerMetrics::countLeaseEnd(LeaseEnd end)
{
    const ReleaseCause cause = releaseCauseOf(end);
    if (cause != ReleaseCause::Count)
        ++releases[static_cast<size_t>(cause)];
}

void ServerMetrics::observeEtcdRequest(qint64 microseconds, bool failed)
{
    ++etcdRequests;
    etcdRequestMicroseconds += microseconds;
    if (failed)
        ++etcdFailures;
    for (size_t i = 0; i < etcdLatencyBuckets.size(); ++i) {
        // Bounds are in seconds, the measurement in microseconds: a bound of 0.01 is 10000. The
        // request is counted only in the first bucket that fits, so a running total has to be
        // summed by the reader, and one slower than the last bound shows in etcdRequests alone.
        if (microseconds <= etcdLatencyBuckets[i] * 1e6) {
            ++etcdRequestsUpTo[i];
            break;
        }
    }
}

void ServerMetrics::countDenial(AcquireOutcome reason, const QString &product)
{
    const QString reasonName = QLatin1String(denialReasonName(reason));
    // The clipped name is used for the lookup and the count alike, so names that clip to the same
    // text share an entry.
    const QString name = clipped(product, 64);
    const std::lock_guard<std::mutex> locker(denialMutex);
    const bool known = deniedProducts.contains(name);
    // Product names come with requests, so their number is capped to keep the tables from growing
    // without end. Names already known keep their own counts.
    if (!known && deniedProducts.size() >= maxDeniedProducts) {
        ++denialCounts[{reasonName, otherProducts}];
        return;
    }
    // The table serves as a set; the 0 is never counted up here.
    if (!known)
        deniedProducts.insert(name, 0);
    ++denialCounts[{reasonName, name}];
}

void ServerMetrics::countFullLicenses(const std::vector<LicenseRecord> &licenses)
{
    const std::lock_guard<std::mutex> locker(denialMutex);
    // Each full license gets one, so a single denied request that found two of them full adds two
    // in total.
    for (const LicenseRecord &license : licenses)
        ++licenseDenials[license.id()];
}

QHash<QString, qint64> ServerMetrics::denialsPerLicense() const
{
    const std::lock_guard<std::mutex> locker(denialMutex);
    return licenseDenials;
}

QHash<QPair<QString, QString>, qint64> ServerMetrics::denials() const
{
    const std::lock_guard<std::mutex> locker(denialMutex);
    return denialCounts;
}

QHash<QString, qint64> ServerMetrics::denialsPerProduct() const
{
    QHash<QString, qint64> perProduct;
    // denials() takes the mutex itself and returns a copy. Holding denialMutex around this call
    // would deadlock, as std::mutex is not recursive.
    const auto all = denials();
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        perProduct[it.key().second] += it.value();
    return perProduct;
}

} // namespace LicenseServer
