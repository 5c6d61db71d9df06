/*
 * Turns lease events and etcd request timings into running counts that the getters hand out for
 * monitoring. Releases, etcd requests and queue waits go straight into atomics, while the denial
 * counts live in hashes that share denialMutex. Getters return copies, so a caller never holds a
 * reference into a hash that is still being counted.
 */
#include "monitoring/ServerMetrics.h"

#include "base/Logging.h"

namespace LicenseServer {

const QString ServerMetrics::otherProducts = QStringLiteral("(other products)");

void ServerMetrics::denied(const LeaseDenied &event)
{
    // The two calls lock separately, so a reader in between can see the product's denial before
    // those of its licenses.
    countDenial(event.reason, event.product);
    if (event.reason == AcquireOutcome::AllTaken)
        countFullLicenses(event.fullLicenses);
}

void ServerMetrics::released(const LeaseReleased &event)
{
    if (event.cause != ReleaseCause::Count)
        ++releases[static_cast<size_t>(event.cause)];
}

void ServerMetrics::observeEtcdRequest(qint64 microseconds, bool failed)
{
    ++etcdRequests;
    etcdRequestMicroseconds += microseconds;
    if (failed)
        ++etcdFailures;
    // Bounds are in seconds and inclusive: 3000 microseconds passes 0.001 and 0.0025 and lands in
    // 0.005. A request slower than the last bound enters no bucket and shows only in the totals.
    for (size_t i = 0; i < etcdLatencyBuckets.size(); ++i) {
        if (microseconds <= etcdLatencyBuckets[i] * 1e6) {
            ++etcdRequestsUpTo[i];
            break;
        }
    }
}

void ServerMetrics::leftQueue(const LeaseLeftQueue &event)
{
    QueueWaits &waits = queueWaits[static_cast<size_t>(event.exit)];
    ++waits.count;
    waits.milliseconds += event.waitedMs;
    for (size_t i = 0; i < queueWaitBuckets.size(); ++i) {
        if (event.waitedMs <= queueWaitBuckets[i] * 1000) {
            ++waits.upTo[i];
            break;
        }
    }
}

void ServerMetrics::countDenial(AcquireOutcome reason, const QString &product)
{
    const QString reasonName = QLatin1String(denialReasonName(reason));
    const QString name = clipped(product, 64);
    const std::lock_guard<std::mutex> locker(denialMutex);
    const bool known = deniedProducts.contains(name);
    // The limit is on distinct names, not on pairs with a reason. Names already known keep their
    // own count once it is reached.
    if (!known && deniedProducts.size() >= maxDeniedProducts) {
        ++denialCounts[{reasonName, otherProducts}];
        return;
    }
    if (!known)
        deniedProducts.insert(name, 0);
    ++denialCounts[{reasonName, name}];
}

void ServerMetrics::countFullLicenses(const std::vector<LicenseRecord> &licenses)
{
    const std::lock_guard<std::mutex> locker(denialMutex);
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
    // QHash is implicitly shared: the copy is cheap, and a later count detaches instead of
    // changing it.
    const std::lock_guard<std::mutex> locker(denialMutex);
    return denialCounts;
}

QHash<QString, qint64> ServerMetrics::denialsPerProduct() const
{
    QHash<QString, qint64> perProduct;
    // denials() takes the non-recursive denialMutex itself, so this must not run with it held.
    const auto all = denials();
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        perProduct[it.key().second] += it.value();
    return perProduct;
}

} // namespace LicenseServer
