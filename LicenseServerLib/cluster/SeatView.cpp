/*
 * Keeps a copy in memory of the seat keys in etcd, so that seats can be counted without a read.
 * SeatWatch runs a thread that reads the keys under its prefix, resets the view to that snapshot
 * and feeds it the watch's events; when the watch ends, it marks the view stale and starts over.
 * SeatSlots also notes its own writes and deletes once etcd has confirmed them, so changes can
 * arrive out of order, and their revisions decide which one stands. seatsUnder() answers only
 * while the view is fresh.
 */
#include "cluster/SeatView.h"

#include <QDebug>

namespace LicenseServer {

void SeatView::reset(const QList<KeyValue> &seats, qint64 revision)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_fresh = false;
    m_keys.clear();
    m_deletions.clear();
    for (const KeyValue &seat : seats)
        m_keys[seat.key] = {seat.value, seat.modRevision, false};
    m_watched = revision;
}

void SeatView::markFresh()
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_fresh = true;
}

void SeatView::markStale()
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_fresh = false;
}

void SeatView::apply(const QList<KvEvent> &events)
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        for (const KvEvent &event : events) {
            change(event.kv.key, event.kv.value, event.kv.modRevision, event.deleted);
            m_watched = qMax(m_watched, event.kv.modRevision);
        }
        forgetOldDeletions();
    }
    if (!m_deletionListener)
        return;
    // Runs after m_mutex is released, because the listener takes a lock of its own
    // (SeatSlots::keyDeleted does). It hears of deletions that change() dropped as old too, and
    // compares revisions itself.
    for (const KvEvent &event : events) {
        if (event.deleted)
            m_deletionListener(event.kv.key, event.kv.modRevision);
    }
}

void SeatView::noteWritten(const QByteArray &key, const QByteArray &value, qint64 revision)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    change(key, value, revision, false);
}

void SeatView::noteDeleted(const QByteArray &key, qint64 revision)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    change(key, QByteArray(), revision, true);
}

void SeatView::change(const QByteArray &key, const QByteArray &value, qint64 revision, bool deleted)
{
    const auto found = m_keys.find(key);
    if (found != m_keys.end() && found->second.modRevision >= revision)
        return;
    // A deletion ahead of the watch stays as a marker: with m_watched at 9 and a delete noted at
    // 12, a put at 10 still to come meets the 12 above and is dropped. Once the watch has reached
    // the deletion, no marker is needed.
    if (deleted && revision <= m_watched) {
        if (found != m_keys.end())
            m_keys.erase(found);
        return;
    }
    m_keys[key] = {value, revision, deleted};
    if (deleted)
        m_deletions.emplace(revision, key);
}

void SeatView::forgetOldDeletions()
{
    while (!m_deletions.empty() && m_deletions.begin()->first <= m_watched) {
        const auto key = m_keys.find(m_deletions.begin()->second);
        // The key may have been written or deleted again since, and that newer entry must stay.
        if (key != m_keys.end() && key->second.deleted && key->second.modRevision <= m_watched)
            m_keys.erase(key);
        m_deletions.erase(m_deletions.begin());
    }
}

bool SeatView::seatsUnder(const QByteArray &prefix, QList<KeyValue> &seats, qint64 &revision) const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    if (!m_fresh)
        return false;
    for (auto it = m_keys.lower_bound(prefix); it != m_keys.end() && it->first.startsWith(prefix); ++it) {
        if (!it->second.deleted)
            seats.append({it->first, it->second.value, 0, 0, it->second.modRevision});
    }
    // Writes noted ahead of the watch may be in the list already; a create guarded by this lower
    // revision then finds a change and reads again.
    revision = m_watched;
    return true;
}

SeatWatch::SeatWatch(KeyValueStore &store, SeatView &view, const QByteArray &seatsPrefix, int callBudgetMs)
    : m_store(store), m_view(view), m_prefix(seatsPrefix), m_callBudgetMs(callBudgetMs)
{
}

SeatWatch::~SeatWatch()
{
    stop();
}

void SeatWatch::start()
{
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

void SeatWatch::stop()
{
    m_stop.stop();
    if (m_thread.joinable())
        m_thread.join();
    m_view.markStale();
}

// Said once per change of state: while etcd is away the session reports
// the failures already.
void SeatWatch::run()
{
    while (!m_stop.stopped()) {
        bool started = false;
        const KvStatus ended = watchOnce(started);
        m_view.markStale();
        if (m_stop.stopped())
            break;
        if (started)
            qWarning().noquote() << QStringLiteral("Cluster: the watch of the seats in etcd ended (%1); acquires "
                                                   "read the seats from etcd until it is back")
                                        .arg(ended.errorText);
        // Stays set through retries that never start, so that only a watch that had run before is
        // reported as back.
        m_lost = m_lost || started;
        m_stop.waitForStop(retryIntervalMs);
    }
}

KvStatus SeatWatch::watchOnce(bool &started)
{
    QList<KeyValue> seats;
    qint64 revision = 0;
    const KvStatus read = m_store.range(m_prefix, false, seats, revision, m_callBudgetMs);
    if (!read.ok())
        return read;
    m_view.reset(seats, revision);
    // Starting right after the snapshot leaves no gap: read at 40, watched from 41.
    return m_store.watch(
        m_prefix, revision + 1,
        [this, &started] {
            started = true;
            m_view.markFresh();
            if (m_lost)
                qInfo().noquote() << QStringLiteral("Cluster: watching the seats in etcd again");
            m_lost = false;
        },
        [this](const QList<KvEvent> &events) { m_view.apply(events); }, m_stop);
}

} // namespace LicenseServer
