/*
 * Reads a cluster's nodes, seats and waiting requests from a key-value store and keeps the last
 * reading, from which view and waitersFor answer. refresh makes the store calls before it takes
 * the mutex, so those who ask do not wait for the store. start makes the first reading on the
 * caller's thread and only then creates the loop that repeats it.
 */
#include "cluster/ClusterDirectory.h"

#include "cluster/ClusterRecords.h"
#include "cluster/KeyValueStore.h"

#include <QUrl>

#include <algorithm>

namespace LicenseServer {

ClusterDirectory::ClusterDirectory(KeyValueStore &store, const QByteArray &prefix, int callBudgetMs)
    : m_store(store), m_prefix(prefix), m_callBudgetMs(callBudgetMs)
{
}

// m_loop is declared last and so destroyed first, while the members its refresh uses still exist.
ClusterDirectory::~ClusterDirectory() = default;

void ClusterDirectory::start(std::function<void()> refreshed)
{
    // Set before the loop exists, because refresh reads it without the mutex.
    m_refreshed = std::move(refreshed);
    refresh();
    m_loop = std::make_unique<BackgroundLoop>(refreshIntervalMs, [this] { refresh(); });
}

void ClusterDirectory::refresh()
{
    ClusterView view = read();
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_view = std::move(view);
    }
    // Called with the mutex released, so the callback may itself ask for view().
    if (m_refreshed)
        m_refreshed();
}

ClusterView ClusterDirectory::view() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_view;
}

QList<ClusterWaiter> ClusterDirectory::waitersFor(const QString &licenseId) const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_view.waiting.value(licenseId);
}

// One failed range fails the whole reading: the view then carries the error and no members, seats
// or waiters, and refresh puts it in place of the previous one. The fields about the own node keep
// their defaults here.
ClusterView ClusterDirectory::read()
{
    const QByteArray seatsPrefix = LicenseServer::seatsPrefix(m_prefix);
    ClusterView view;
    QList<KeyValue> nodes;
    QList<KeyValue> seats;
    qint64 revision = 0;
    const QByteArray queuePrefix = m_prefix + "/queue/";
    QList<KeyValue> waiters;
    KvStatus status = m_store.range(m_prefix + "/nodes/", false, nodes, revision, m_callBudgetMs);
    if (status.ok())
        status = m_store.range(seatsPrefix, false, seats, revision, m_callBudgetMs);
    if (status.ok())
        status = m_store.range(queuePrefix, true, waiters, revision, m_callBudgetMs);
    view.reachable = status.ok();
    if (!view.reachable) {
        view.errorText = status.errorText;
        return view;
    }
    for (const KeyValue &node : qAsConst(nodes))
        view.members.append(parseNodeRecord(node.value));
    for (const KeyValue &kv : qAsConst(seats)) {
        const QByteArray rest = kv.key.mid(seatsPrefix.size());
        const int slash = rest.indexOf('/');
        // Skips a key with no slash or with nothing before it.
        if (slash <= 0)
            continue;
        const QString license = QUrl::fromPercentEncoding(rest.left(slash));
        // Counted by key, whatever the seat's record holds.
        ++view.seatsInUse[license];
        view.holders.append(parseSeatRecord(license, kv.value));
    }
    // <license>/<node>/<waiter>
    for (const KeyValue &kv : qAsConst(waiters)) {
        const QList<QByteArray> parts = kv.key.mid(queuePrefix.size()).split('/');
        // For example, a%2Fb/n1/7 gives license a/b, node n1 and waiter 7; the split comes before
        // the decoding, so an encoded slash does not add a part.
        if (parts.size() != 3)
            continue;
        view.waiting[QUrl::fromPercentEncoding(parts[0])].append(
            {QString::fromUtf8(parts[1]), QString::fromUtf8(parts[2]), kv.createRevision});
    }
    // etcd's revision grows with each change to the store, so ordering by it ranks waiters of
    // different nodes without comparing their clocks.
    for (QList<ClusterWaiter> &line : view.waiting)
        std::sort(line.begin(), line.end(), [](const ClusterWaiter &a, const ClusterWaiter &b) { return a.order < b.order; });
    return view;
}

} // namespace LicenseServer
