/*
 * Keeps keys, leases and a revision counter in memory under one mutex, and answers the store's
 * calls from them. A store call first passes begin, which counts it and may fail it, then locks,
 * and in most cases drops expired leases before it looks at the keys. Expiry is lazy: moving the
 * clock removes nothing until a later call runs expireLeases. The private helpers expireLeases,
 * store and erase do not lock, so their caller must hold m_mutex, which is not recursive. Each
 * write by store takes the next revision, which guards and transactions build on.
 */
#include "FakeKeyValue.h"

#include <algorithm>

using namespace LicenseServer;

// Touches only atomics, so callers run it before they lock. When it returns false the caller
// returns at once, with the store and its own output parameters as they were.
bool FakeKeyValue::begin(KvStatus &status)
{
    ++m_calls;
    // Read once, so that the failure tested is also the one reported if a test thread changes it
    // meanwhile.
    const KvFailure failure = m_failure;
    if (failure == KvFailure::None)
        return true;
    status = {failure, QStringLiteral("fake etcd does not answer")};
    return false;
}

// Needs m_mutex held. A lease whose expiry equals now() is already over: granted for 10 s at time
// 0, it still lives at 9.999 s and is gone at 10 s. Its entry in m_ttls stays, so a lease's life
// must be judged by m_leases.
void FakeKeyValue::expireLeases()
{
    for (auto lease = m_leases.begin(); lease != m_leases.end();) {
        if (lease.value() > now()) {
            ++lease;
            continue;
        }
        const qint64 id = lease.key();
        lease = m_leases.erase(lease);
        // Every key on the lease goes with it. The revision does not move here.
        for (auto key = m_keys.begin(); key != m_keys.end();)
            key = key->kv.lease == id ? m_keys.erase(key) : std::next(key);
    }
}

// Needs m_mutex held. From revision 1, a new key gets createRevision 2 and modRevision 2; written
// again at once, it keeps 2 and gets modRevision 3. Revisions that the caller put in kv are
// overwritten.
void FakeKeyValue::store(const KeyValue &kv)
{
    // A key written again keeps the revision it was made at.
    KeyValue stored = kv;
    stored.createRevision = m_keys.contains(kv.key) ? m_keys.value(kv.key).kv.createRevision : m_revision + 1;
    stored.modRevision = m_revision + 1;
    m_keys[kv.key] = {stored, ++m_revision};
}

// Goes through grantLease, so it counts in calls() and returns 0 while a failure is set. The lease
// holds no key until one is written with this id in kv.lease.
qint64 FakeKeyValue::grantOtherLease(int ttlSeconds)
{
    qint64 id = 0;
    qint64 ttl = 0;
    grantLease(ttlSeconds, id, ttl, 0);
    return id;
}

// Skips begin: it works while the store is set to fail, and calls() does not count it.
void FakeKeyValue::putDirectly(const KeyValue &kv)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    store(kv);
}

void FakeKeyValue::deleteDirectly(const QByteArray &key)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    erase(key);
}

// Needs m_mutex held. Only a key that was there moves the revision.
bool FakeKeyValue::erase(const QByteArray &key)
{
    if (m_keys.remove(key) == 0)
        return false;
    ++m_revision;
    return true;
}

// Expires leases first, so keys whose time ran out are not counted even if no other call came
// since. An empty prefix counts every key.
int FakeKeyValue::keyCount(const QByteArray &prefix)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    expireLeases();
    int count = 0;
    for (auto it = m_keys.cbegin(); it != m_keys.cend(); ++it)
        count += it.key().startsWith(prefix) ? 1 : 0;
    return count;
}

KvStatus FakeKeyValue::grantLease(int ttlSeconds, qint64 &leaseId, qint64 &grantedTtlSeconds, int)
{
    KvStatus status;
    if (!begin(status))
        return status;
    const std::lock_guard<std::mutex> locker(m_mutex);
    // Ids start at 1 and are not used twice, so a new lease cannot take over the keys of an old
    // one.
    leaseId = ++m_lastLease;
    grantedTtlSeconds = ttlSeconds;
    m_ttls.insert(leaseId, ttlSeconds);
    m_leases.insert(leaseId, now() + std::chrono::seconds(ttlSeconds));
    return status;
}

KvStatus FakeKeyValue::keepAlive(qint64 leaseId, qint64 &ttlSeconds, int)
{
    // Runs before begin and before the lock, so the hook may move the clock, set a failure or call
    // the store, and this very call then sees the effect.
    if (m_keepAliveHook)
        m_keepAliveHook();
    KvStatus status;
    if (!begin(status))
        return status;
    const std::lock_guard<std::mutex> locker(m_mutex);
    expireLeases();
    // A ttl of 0 tells the caller that the lease is gone. Otherwise the full granted time runs
    // again from now: a 10 s lease renewed at 4 s ends at 14 s.
    ttlSeconds = m_leases.contains(leaseId) ? m_ttls.value(leaseId) : 0;
    if (ttlSeconds > 0)
        m_leases[leaseId] = now() + std::chrono::seconds(ttlSeconds);
    return status;
}

KvStatus FakeKeyValue::revokeLease(qint64 leaseId, int)
{
    KvStatus status;
    if (!begin(status))
        return status;
    const std::lock_guard<std::mutex> locker(m_mutex);
    // Revoking is expiring at once: the expiry is set to now, and expireLeases removes the lease
    // with its keys. An id that is not known is added and dropped again, and the call still
    // succeeds.
    m_leases[leaseId] = now();
    expireLeases();
    return status;
}

KvStatus FakeKeyValue::leaseKeys(qint64 leaseId, QList<QByteArray> &keys, int)
{
    KvStatus status;
    if (!begin(status))
        return status;
    const std::lock_guard<std::mutex> locker(m_mutex);
    expireLeases();
    // Appends to keys without clearing it, in key order.
    for (const Entry &entry : qAsConst(m_keys)) {
        if (entry.kv.lease == leaseId)
            keys << entry.kv.key;
    }
    return status;
}

KvStatus FakeKeyValue::range(const QByteArray &prefix, bool keysOnly, QList<KeyValue> &found, qint64 &revision, int)
{
    KvStatus status;
    if (!begin(status))
        return status;
    const std::lock_guard<std::mutex> locker(m_mutex);
    expireLeases();
    // Appends to found in key order. With keysOnly the value stays empty, but lease and revisions
    // are filled in.
    for (auto it = m_keys.cbegin(); it != m_keys.cend(); ++it) {
        if (it.key().startsWith(prefix))
            found << KeyValue{it->kv.key, keysOnly ? QByteArray() : it->kv.value, it->kv.lease, it->kv.createRevision,
                              it->modRevision};
    }
    // Taken under the same lock as the keys, so it fits them. Given to createIfAbsent as
    // guardRevision, it blocks the create if a key now under the prefix was written after this
    // read.
    revision = m_revision;
    return status;
}

KvStatus FakeKeyValue::createIfAbsent(const KeyValue &kv, const QByteArray &guardPrefix, qint64 guardRevision,
                                      CreateResult &result, KeyValue &existing, int)
{
    // Runs outside the lock so that a test can slip in another node's write between the caller's
    // read and this create.
    if (m_createHook)
        m_createHook();
    KvStatus status;
    if (!begin(status))
        return status;
    const std::lock_guard<std::mutex> locker(m_mutex);
    expireLeases();
    bool guardHolds = true;
    // With guardRevision 7, a key under the prefix last written at 7 passes and one written at 8
    // breaks the guard. An empty prefix skips the loop, so there is no guard.
    for (auto it = m_keys.cbegin(); it != m_keys.cend() && !guardPrefix.isEmpty(); ++it)
        guardHolds = guardHolds && !(it.key().startsWith(guardPrefix) && it->modRevision > guardRevision);
    if (m_keys.contains(kv.key) || !guardHolds) {
        // An existing key wins over a broken guard. For GuardChanged there is no such key, and
        // existing becomes a default KeyValue.
        result = m_keys.contains(kv.key) ? CreateResult::Exists : CreateResult::GuardChanged;
        existing = m_keys.value(kv.key).kv;
        status.revision = m_revision;
        return status;
    }
    store(kv);
    result = CreateResult::Created;
    status.revision = m_revision;
    return status;
}

KvStatus FakeKeyValue::putIfOnLease(const KeyValue &kv, bool &written, int)
{
    KvStatus status;
    if (!begin(status))
        return status;
    const std::lock_guard<std::mutex> locker(m_mutex);
    expireLeases();
    // Expiry has run, so a key whose lease ran out counts as missing and is not brought back.
    written = m_keys.contains(kv.key) && m_keys.value(kv.key).kv.lease == kv.lease;
    if (written)
        store(kv);
    return status;
}

KvStatus FakeKeyValue::put(const KeyValue &kv, int)
{
    KvStatus status;
    if (!begin(status))
        return status;
    const std::lock_guard<std::mutex> locker(m_mutex);
    store(kv);
    return status;
}

KvStatus FakeKeyValue::replaceIfValue(const KeyValue &kv, const QByteArray &expected, bool &replaced,
                                      KeyValue &current, int)
{
    KvStatus status;
    if (!begin(status))
        return status;
    const std::lock_guard<std::mutex> locker(m_mutex);
    expireLeases();
    replaced = m_keys.contains(kv.key) && m_keys.value(kv.key).kv.value == expected;
    if (replaced)
        store(kv);
    // Read after the write: the new value with its revisions when replaced, the value that stood
    // in the way when not, or a default KeyValue when the key is missing.
    current = m_keys.value(kv.key).kv;
    status.revision = m_revision;
    return status;
}

KvStatus FakeKeyValue::deleteIfValue(const QByteArray &key, const QByteArray &value, bool &deleted, int)
{
    KvStatus status;
    if (!begin(status))
        return status;
    // Counts attempts, whether or not a key goes.
    ++m_deletes;
    const std::lock_guard<std::mutex> locker(m_mutex);
    expireLeases();
    // erase comes last in the chain, so it runs only once the value has matched.
    deleted = m_keys.contains(key) && m_keys.value(key).kv.value == value && erase(key);
    status.revision = m_revision;
    return status;
}

// Without a watch, the seats are read on each acquire, as when etcd's watch is down.
KvStatus FakeKeyValue::watch(const QByteArray &, qint64, const std::function<void()> &,
                             const std::function<void(const QList<LicenseServer::KvEvent> &)> &,
                             LicenseServer::WatchStop &)
{
    // Does not pass begin, so it is not counted, and it never calls started or changed.
    return {LicenseServer::KvFailure::Refused, QStringLiteral("the fake store has no watch")};
}

KvStatus FakeKeyValue::writeAllOrNothing(const QList<KeyValue> &creates, const QList<KeyValue> &deletes, bool &done,
                                         int)
{
    KvStatus status;
    if (!begin(status))
        return status;
    // Counts transactions that end with done false too.
    ++m_transactions;
    const std::lock_guard<std::mutex> locker(m_mutex);
    expireLeases();
    // All conditions are checked before the first change, so a refused transaction leaves every
    // key as it was. A delete needs the key present with exactly the given value.
    done = std::none_of(creates.cbegin(), creates.cend(), [this](const KeyValue &kv) { return m_keys.contains(kv.key); })
        && std::all_of(deletes.cbegin(), deletes.cend(), [this](const KeyValue &kv) {
               return m_keys.contains(kv.key) && m_keys.value(kv.key).kv.value == kv.value;
           });
    if (done) {
        // One revision for the whole transaction, as etcd counts it.
        const qint64 revision = m_revision + 1;
        for (const KeyValue &kv : creates) {
            // store raises the revision itself, so it is set back before each create. At revision
            // 10, two creates both get 11; without this the second would get 12.
            m_revision = revision - 1;
            store(kv);
        }
        for (const KeyValue &kv : deletes)
            m_keys.remove(kv.key);
        // The deletes bypass erase and so do not move the revision; this sets it to the shared
        // one, even when there were no creates.
        m_revision = revision;
        m_deletes += deletes.size();
    }
    status.revision = m_revision;
    return status;
}

KvStatus FakeKeyValue::deleteKey(const QByteArray &key, bool &deleted, int)
{
    KvStatus status;
    if (!begin(status))
        return status;
    ++m_deletes;
    const std::lock_guard<std::mutex> locker(m_mutex);
    expireLeases();
    deleted = erase(key);
    return status;
}
