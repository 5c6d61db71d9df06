#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace LicenseServer {

// Why a call to the key-value store has no answer: no member could be
// reached in time, the members have no leader, or the store refused the
// request itself (the same on every member).
enum class KvFailure { None, Unreachable, NoLeader, Refused };

struct KvStatus {
    KvFailure failure = KvFailure::None;
    QString errorText;
    bool ok() const { return failure == KvFailure::None; }
};

struct KeyValue {
    QByteArray key;
    QByteArray value; // empty when only keys were asked for
    qint64 lease = 0;
    qint64 createRevision = 0; // as range reads it: the order in which keys were made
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
    // Deletes key only while it holds value.
    virtual KvStatus deleteIfValue(const QByteArray &key, const QByteArray &value, int budgetMs) = 0;
    // Deletes key; deleted tells whether it was there.
    virtual KvStatus deleteKey(const QByteArray &key, bool &deleted, int budgetMs) = 0;
};

} // namespace LicenseServer
