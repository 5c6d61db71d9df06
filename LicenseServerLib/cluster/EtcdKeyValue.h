/*
 * Implements the KeyValueStore interface on top of an EtcdGateway, so that the cluster code need
 * not know etcd's JSON. Results come back through reference parameters and success or failure
 * through the returned KvStatus. The object keeps no state between calls, so calls from several
 * threads meet only in the gateway.
 */
#pragma once

#include "cluster/EtcdGateway.h"
#include "cluster/KeyValueStore.h"

namespace LicenseServer {

// The key-value store as etcd's v3 JSON gateway speaks it: each operation
// one request, conditional ones as transactions.
class EtcdKeyValue : public KeyValueStore {
public:
    // The gateway is borrowed, not owned: it has to outlive this object and any watch still
    // running on it.
    explicit EtcdKeyValue(EtcdGateway &gateway) : m_gateway(gateway) {}

    KvStatus grantLease(int ttlSeconds, qint64 &leaseId, qint64 &grantedTtlSeconds, int budgetMs) override;
    KvStatus keepAlive(qint64 leaseId, qint64 &ttlSeconds, int budgetMs) override;
    KvStatus revokeLease(qint64 leaseId, int budgetMs) override;
    KvStatus leaseKeys(qint64 leaseId, QList<QByteArray> &keys, int budgetMs) override;
    KvStatus range(const QByteArray &prefix, bool keysOnly, QList<KeyValue> &found, qint64 &revision,
                   int budgetMs) override;
    KvStatus createIfAbsent(const KeyValue &kv, const QByteArray &guardPrefix, qint64 guardRevision,
                            CreateResult &result, KeyValue &existing, int budgetMs) override;
    KvStatus putIfOnLease(const KeyValue &kv, bool &written, int budgetMs) override;
    KvStatus put(const KeyValue &kv, int budgetMs) override;
    KvStatus replaceIfValue(const KeyValue &kv, const QByteArray &expected, bool &replaced, KeyValue &current,
                            int budgetMs) override;
    KvStatus deleteIfValue(const QByteArray &key, const QByteArray &value, bool &deleted, int budgetMs) override;
    KvStatus writeAllOrNothing(const QList<KeyValue> &creates, const QList<KeyValue> &deletes, bool &done,
                               int budgetMs) override;
    KvStatus deleteKey(const QByteArray &key, bool &deleted, int budgetMs) override;
    // The one operation without a time budget: it holds its thread until the watch ends, so
    // another thread has to call stop.
    KvStatus watch(const QByteArray &prefix, qint64 fromRevision, const std::function<void()> &started,
                   const std::function<void(const QList<KvEvent> &)> &changed, WatchStop &stop) override;

private:
    EtcdGateway &m_gateway;
};

} // namespace LicenseServer
