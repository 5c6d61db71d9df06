#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace LicenseServer {

// Why a call to the key-value store has no answer: no member could be
// reached in time, the members have no leader, or the store refused the
// request itself (the same on every member).
enum class KvFailure { None, Unreachable, NoLeader, Refused };

struct KvStatus {
    KvFailure failure = KvFailure::None;
    QString errorText;
    qint64 revision = 0; // the store's revision as the answer left it
    bool ok() const { return failure == KvFailure::None; }
};

struct KeyValue {
    QByteArray key;
    QByteArray value; // empty when only keys were asked for
    qint64 lease = 0;
    qint64 createRevision = 0; // as range reads it: the order in which keys were made
    qint64 modRevision = 0;    // the revision of its last change
};

// A change a watch saw: the key as written (value and modRevision), or its
// deletion (modRevision only).
struct KvEvent {
    KeyValue kv;
    bool deleted = false;
};

// Ends a watch from another thread: the watch hands over how to break its
// blocking read for as long as it runs.
class WatchStop {
public:
    void stop()
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_stopped = true;
        if (m_interrupt)
            m_interrupt();
        m_stoppedNow.notify_all();
    }
    // Waits up to msecs for a stop; true when stopped.
    bool waitForStop(int msecs)
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        return m_stoppedNow.wait_for(locker, std::chrono::milliseconds(msecs), [this] { return m_stopped; });
    }
    bool stopped() const
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        return m_stopped;
    }
    // False when stopped already: then the watch ends without waiting.
    bool setInterrupt(std::function<void()> interrupt)
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_interrupt = std::move(interrupt);
        return !m_stopped;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_stoppedNow;
    bool m_stopped = false;
    std::function<void()> m_interrupt;
};

// What a create-if-absent found: the key made, the key already there (with
// what it holds), or a key under the guard prefix changed since the guard
// revision.
enum class CreateResult { Created, Exists, GuardChanged };

// The typed operations the cluster needs of etcd's key-value store and
// leases. Every call blocks its caller for at most budgetMs. Callable from
// any thread.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;

    // A new lease; ttlSeconds is what the store granted.
    virtual KvStatus grantLease(int ttlSeconds, qint64 &leaseId, qint64 &grantedTtlSeconds, int budgetMs) = 0;
    // ttlSeconds left after the renewal; 0 or less: the lease has expired.
    virtual KvStatus keepAlive(qint64 leaseId, qint64 &ttlSeconds, int budgetMs) = 0;
    virtual KvStatus revokeLease(qint64 leaseId, int budgetMs) = 0;
    // The keys that hang on the lease.
    virtual KvStatus leaseKeys(qint64 leaseId, QList<QByteArray> &keys, int budgetMs) = 0;

    // Every key that starts with prefix, and the store's revision of the read.
    virtual KvStatus range(const QByteArray &prefix, bool keysOnly, QList<KeyValue> &found, qint64 &revision,
                           int budgetMs) = 0;
    // Creates key on the lease only where no key is. With a guard prefix,
    // only while no key under it changed after guardRevision. existing is
    // the key as it is when it Exists.
    virtual KvStatus createIfAbsent(const KeyValue &kv, const QByteArray &guardPrefix, qint64 guardRevision,
                                    CreateResult &result, KeyValue &existing, int budgetMs) = 0;
    // Writes key only while it hangs on kv.lease; false in written otherwise.
    virtual KvStatus putIfOnLease(const KeyValue &kv, bool &written, int budgetMs) = 0;
    virtual KvStatus put(const KeyValue &kv, int budgetMs) = 0;
    // Writes kv (its value, on its lease) only while kv.key holds expected;
    // false in replaced otherwise, with current the key as it is (an empty
    // key when there is none).
    virtual KvStatus replaceIfValue(const KeyValue &kv, const QByteArray &expected, bool &replaced,
                                    KeyValue &current, int budgetMs) = 0;
    // Deletes key only while it holds value; deleted tells whether it did.
    virtual KvStatus deleteIfValue(const QByteArray &key, const QByteArray &value, bool &deleted, int budgetMs) = 0;
    // One transaction, all of it or nothing: creates each key of creates
    // where no key is (on its lease), and deletes each key of deletes while
    // it holds the value given; done false when any key was not so.
    virtual KvStatus writeAllOrNothing(const QList<KeyValue> &creates, const QList<KeyValue> &deletes, bool &done,
                                       int budgetMs) = 0;
    // Deletes key; deleted tells whether it was there.
    virtual KvStatus deleteKey(const QByteArray &key, bool &deleted, int budgetMs) = 0;

    // Streams the changes to the keys that start with prefix, from revision
    // fromRevision on: started once the store confirmed the watch, then
    // changed with each batch, in the order of their revisions; the changes
    // of one revision come in one batch.
    // Blocks until the watch ends: stopped, the connection lost, or the store
    // cancelled it (a revision compacted away, a member without a leader).
    virtual KvStatus watch(const QByteArray &prefix, qint64 fromRevision, const std::function<void()> &started,
                           const std::function<void(const QList<KvEvent> &events)> &changed,
                           WatchStop &stop) = 0;
};

} // namespace LicenseServer
