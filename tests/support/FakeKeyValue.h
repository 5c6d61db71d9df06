#pragma once

#include "cluster/KeyValueStore.h"
#include "cluster/SafetyClock.h"

#include <QHash>
#include <QMap>

#include <atomic>
#include <functional>
#include <mutex>

// etcd's key-value store and leases in memory, on a clock the test moves:
// a lease not kept alive expires, and its keys go with it. Calls can be
// made to fail, or to stop in a hook, and are counted.
class FakeKeyValue : public LicenseServer::KeyValueStore {
public:
    using Clock = LicenseServer::SafetyClock;
    using KvStatus = LicenseServer::KvStatus;
    using KeyValue = LicenseServer::KeyValue;

    Clock::time_point now() const { return Clock::time_point(Clock::duration(m_now.load())); }
    void advanceMs(qint64 ms) { m_now += std::chrono::nanoseconds(std::chrono::milliseconds(ms)).count(); }
    // Every call fails so from now on; None to answer again.
    void setFailure(LicenseServer::KvFailure failure) { m_failure = failure; }
    // Called at the start of each keep-alive, outside the store's lock.
    void setKeepAliveHook(std::function<void()> hook) { m_keepAliveHook = std::move(hook); }
    // Called at the start of each single create, outside the store's lock.
    void setCreateHook(std::function<void()> hook) { m_createHook = std::move(hook); }
    int calls() const { return m_calls; }
    int deletes() const { return m_deletes; }
    // What another node would do: a key on a lease of its own.
    qint64 grantOtherLease(int ttlSeconds);
    void putDirectly(const KeyValue &kv);
    void deleteDirectly(const QByteArray &key);
    int keyCount(const QByteArray &prefix);

    KvStatus grantLease(int ttlSeconds, qint64 &leaseId, qint64 &grantedTtlSeconds, int budgetMs) override;
    KvStatus keepAlive(qint64 leaseId, qint64 &ttlSeconds, int budgetMs) override;
    KvStatus revokeLease(qint64 leaseId, int budgetMs) override;
    KvStatus leaseKeys(qint64 leaseId, QList<QByteArray> &keys, int budgetMs) override;
    KvStatus range(const QByteArray &prefix, bool keysOnly, QList<KeyValue> &found, qint64 &revision,
                   int budgetMs) override;
    KvStatus createIfAbsent(const KeyValue &kv, const QByteArray &guardPrefix, qint64 guardRevision,
                            LicenseServer::CreateResult &result, KeyValue &existing, int budgetMs) override;
    KvStatus putIfOnLease(const KeyValue &kv, bool &written, int budgetMs) override;
    KvStatus put(const KeyValue &kv, int budgetMs) override;
    KvStatus replaceIfValue(const KeyValue &kv, const QByteArray &expected, bool &replaced, KeyValue &current,
                            int budgetMs) override;
    KvStatus deleteIfValue(const QByteArray &key, const QByteArray &value, bool &deleted, int budgetMs) override;
    KvStatus writeAllOrNothing(const QList<KeyValue> &creates, const QList<KeyValue> &deletes, bool &done,
                               int budgetMs) override;
    KvStatus deleteKey(const QByteArray &key, bool &deleted, int budgetMs) override;
    int transactions() const { return m_transactions; }
    KvStatus watch(const QByteArray &prefix, qint64 fromRevision, const std::function<void()> &started,
                   const std::function<void(const QList<LicenseServer::KvEvent> &)> &changed,
                   LicenseServer::WatchStop &stop) override;

private:
    struct Entry {
        KeyValue kv;
        qint64 modRevision = 0;
    };
    // Counts the call, and tells whether it fails; takes the lock.
    bool begin(KvStatus &status);
    void expireLeases();
    void store(const KeyValue &kv);
    // Deletes a key; false when it was not there.
    bool erase(const QByteArray &key);

    std::atomic<Clock::rep> m_now{Clock::duration(std::chrono::hours(1)).count()};
    std::atomic<LicenseServer::KvFailure> m_failure{LicenseServer::KvFailure::None};
    std::function<void()> m_keepAliveHook;
    std::function<void()> m_createHook;
    std::atomic<int> m_calls{0};
    std::atomic<int> m_deletes{0};
    std::atomic<int> m_transactions{0};
    std::mutex m_mutex;
    qint64 m_revision = 1;
    qint64 m_lastLease = 0;
    QHash<qint64, Clock::time_point> m_leases; // id -> expiry
    QHash<qint64, int> m_ttls;
    QMap<QByteArray, Entry> m_keys;
};
