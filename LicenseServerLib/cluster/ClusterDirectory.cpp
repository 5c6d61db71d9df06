#include "ClusterDirectory.h"

#include "ClusterRecords.h"
#include "KeyValueStore.h"

#include <QUrl>

namespace LicenseServer {

ClusterDirectory::ClusterDirectory(KeyValueStore &store, const QByteArray &prefix, int callBudgetMs)
    : m_store(store), m_prefix(prefix), m_callBudgetMs(callBudgetMs)
{
}

ClusterDirectory::~ClusterDirectory() = default;

void ClusterDirectory::start()
{
    refresh();
    m_loop = std::make_unique<BackgroundLoop>(refreshIntervalMs, [this] { refresh(); });
}

void ClusterDirectory::refresh()
{
    ClusterView view = read();
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_view = std::move(view);
}

ClusterView ClusterDirectory::view() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_view;
}

ClusterView ClusterDirectory::read()
{
    const QByteArray seatsPrefix = m_prefix + "/seats/";
    ClusterView view;
    QList<KeyValue> nodes;
    QList<KeyValue> seats;
    qint64 revision = 0;
    KvStatus status = m_store.range(m_prefix + "/nodes/", false, nodes, revision, m_callBudgetMs);
    if (status.ok())
        status = m_store.range(seatsPrefix, false, seats, revision, m_callBudgetMs);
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
        if (slash <= 0)
            continue;
        const QString license = QUrl::fromPercentEncoding(rest.left(slash));
        ++view.seatsInUse[license];
        view.holders.append(parseSeatRecord(license, kv.value));
    }
    return view;
}

} // namespace LicenseServer
