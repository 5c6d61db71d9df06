#pragma once

#include "lease/LeaseEvents.h"

#include <QDateTime>
#include <QHash>
#include <QPair>
#include <QString>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace LicenseServer {

// What the daemon counts for monitoring. One instance lives as long as the
// process, so that a restart on SIGHUP keeps the counts. It hears every
// lease's events: grants, heartbeats and releases are plain atomics; only a
// denial takes a lock of its own, for its product.
class ServerMetrics : public LeaseEvents {
public:
    // Denials are counted per product up to this many products; the rest
    // are counted together under otherProducts, so that clients asking for
    // made-up products cannot grow the daemon's memory or the metrics.
    static constexpr int maxDeniedProducts = 100;
    static const QString otherProducts;

    void granted(const LeaseGranted &) override { ++grants; }
    void denied(const LeaseDenied &event) override;
    void heartbeat(const Holder &) override { ++heartbeats; }
    void released(const LeaseReleased &event) override;
    void leftQueue(const LeaseLeftQueue &event) override;
    void parked(const LeaseParked &) override { ++leasesKept; }
    void resumed(const LeaseResumed &) override { ++resumes; }
    void lingering(const LeaseLingering &) override { ++seatsLingering; }
    void tookLingering(const LeaseResumed &) override { ++lingeringTaken; }
    void borrowed(const LeaseBorrowed &) override { ++borrows; }

    void countDenial(AcquireOutcome reason, const QString &product);
    // Denials by (reason, product).
    QHash<QPair<QString, QString>, qint64> denials() const;
    // Denials per product, both reasons together.
    QHash<QString, qint64> denialsPerProduct() const;
    // A request denied because every license that could serve it was full
    // counts once for each of those licenses.
    void countFullLicenses(const std::vector<LicenseRecord> &licenses);
    // Denials per license id: the times it was full when asked.
    QHash<QString, qint64> denialsPerLicense() const;

    const QDateTime processStart = QDateTime::currentDateTimeUtc();
    std::atomic<qint64> grants{0};
    std::atomic<qint64> heartbeats{0};
    // Resumable leases: connections lost with the seat kept, and resumed.
    std::atomic<qint64> leasesKept{0};
    std::atomic<qint64> resumes{0};
    // Seats given back that lingered for their holders, and taken again.
    std::atomic<qint64> seatsLingering{0};
    std::atomic<qint64> lingeringTaken{0};
    // Seats lent with a certificate (and taken again at a start).
    std::atomic<qint64> borrows{0};
    std::array<std::atomic<qint64>, releaseCauseCount> releases{}; // by ReleaseCause
    std::atomic<qint64> connectionsRefused{0};
    std::atomic<qint64> reloads{0};
    std::atomic<qint64> reloadFailures{0};
    std::atomic<int> workerThreads{0};

    // Cluster mode: the etcd requests, each attempt on one member counted.
    static constexpr std::array<double, 10> etcdLatencyBuckets{0.001, 0.0025, 0.005, 0.01, 0.025,
                                                               0.05,  0.1,    0.25,  0.5,  1.0};
    void observeEtcdRequest(qint64 microseconds, bool failed);
    std::array<std::atomic<qint64>, etcdLatencyBuckets.size()> etcdRequestsUpTo{}; // per bucket, not cumulative
    std::atomic<qint64> etcdRequests{0};
    std::atomic<qint64> etcdRequestMicroseconds{0};
    std::atomic<qint64> etcdFailures{0};
    std::atomic<int> clusterLeaseHeld{0};

    // Time spent waiting in line for a seat, by how the wait ended.
    static constexpr std::array<double, 9> queueWaitBuckets{1, 5, 15, 30, 60, 120, 300, 600, 1800};
    struct QueueWaits {
        std::array<std::atomic<qint64>, queueWaitBuckets.size()> upTo{}; // per bucket, not cumulative
        std::atomic<qint64> count{0};
        std::atomic<qint64> milliseconds{0};
    };
    std::array<QueueWaits, queueExitCount> queueWaits{}; // by QueueExit
    std::atomic<qint64> clusterLeaseLosses{0};

private:
    mutable std::mutex denialMutex;
    QHash<QPair<QString, QString>, qint64> denialCounts;
    QHash<QString, int> deniedProducts; // the products counted by name
    QHash<QString, qint64> licenseDenials; // ids come from license files, not from clients
};

} // namespace LicenseServer
