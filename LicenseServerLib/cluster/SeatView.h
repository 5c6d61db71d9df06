#pragma once

#include "cluster/KeyValueStore.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace LicenseServer {

// The seat keys of the cluster as a watch on etcd brings them, so that an
// acquire can count a license's seats without reading them: a denial asks
// etcd nothing, a grant only creates its key. The view answers only while
// it is fresh, that is while its watch runs; the keys are then known up to
// the last revision the watch delivered, plus this node's own writes, noted
// as etcd confirms them. A stale or behind view can only deny or pick a
// taken slot, never grant twice: a seat is still a key created only where
// none is.
class SeatView {
public:
    // The keys as a read at revision found them; stale until markFresh.
    void reset(const QList<KeyValue> &seats, qint64 revision);
    // The watch from the read's next revision on is confirmed.
    void markFresh();
    void markStale();
    // Changes from the watch, in revision order. The keys deleted among
    // them are told to the listener, after the view has them.
    void apply(const QList<KvEvent> &events);
    // Who hears of each key the watch sees deleted, and at which revision;
    // set before the watch starts.
    using DeletionListener = std::function<void(const QByteArray &key, qint64 revision)>;
    void setDeletionListener(DeletionListener listener) { m_deletionListener = std::move(listener); }
    // This node's own writes, at the revision etcd answered them with.
    void noteWritten(const QByteArray &key, const QByteArray &value, qint64 revision);
    void noteDeleted(const QByteArray &key, qint64 revision);
    // The keys that start with prefix, and the revision up to which every
    // change is known; false while the view is stale.
    bool seatsUnder(const QByteArray &prefix, QList<KeyValue> &seats, qint64 &revision) const;

private:
    struct Entry {
        QByteArray value;
        qint64 modRevision = 0;
        bool deleted = false;
    };
    // Takes the change only when it is newer than what the key holds: a
    // watch event can come after this node's note of a later write.
    void change(const QByteArray &key, const QByteArray &value, qint64 revision, bool deleted);
    // Deleted keys are kept as long as an older event of theirs may come.
    void forgetOldDeletions();

    mutable std::mutex m_mutex;
    std::map<QByteArray, Entry> m_keys;
    std::multimap<qint64, QByteArray> m_deletions; // by revision
    qint64 m_watched = 0; // every change up to this revision is in
    bool m_fresh = false;
    DeletionListener m_deletionListener;
};

// Keeps a SeatView in step with etcd on a thread of its own: reads the keys,
// watches them from there, and on any end of the watch marks the view stale
// and starts again a second later.
class SeatWatch {
public:
    static constexpr int retryIntervalMs = 1000;

    SeatWatch(KeyValueStore &store, SeatView &view, const QByteArray &seatsPrefix, int callBudgetMs);
    ~SeatWatch();
    SeatWatch(const SeatWatch &) = delete;
    SeatWatch &operator=(const SeatWatch &) = delete;

    void start();
    // Ends the watch and joins the thread; the view stays stale.
    void stop();

private:
    void run();
    // One read and the watch that follows it; the reason it ended.
    KvStatus watchOnce(bool &started);

    KeyValueStore &m_store;
    SeatView &m_view;
    const QByteArray m_prefix;
    const int m_callBudgetMs;
    WatchStop m_stop;
    bool m_lost = false; // the last watch ended after it had begun
    std::thread m_thread;
};

} // namespace LicenseServer
