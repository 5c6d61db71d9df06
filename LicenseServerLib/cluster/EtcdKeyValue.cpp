/*
 * Turns each key-value and lease operation into one JSON request to etcd and unpacks the answer
 * into the caller's reference parameters. Conditional writes share a few helpers: one builds a
 * comparison, one a write, one joins them into a transaction, and one picks out the key that a
 * failed transaction read back. A condition that did not hold is no failure: the status is ok and
 * an out-parameter tells the outcome, so callers check the status first and the outcome second.
 * The watch is the exception to one request, one answer: it feeds a stream of messages to
 * callbacks until something ends it.
 */
#include "cluster/EtcdKeyValue.h"

#include <QJsonArray>

namespace LicenseServer {

namespace {

const QByteArray kvRange = QByteArrayLiteral("/v3/kv/range");
const QByteArray kvPut = QByteArrayLiteral("/v3/kv/put");
const QByteArray kvTxn = QByteArrayLiteral("/v3/kv/txn");
const QByteArray kvDeleteRange = QByteArrayLiteral("/v3/kv/deleterange");
const QByteArray leaseGrantPath = QByteArrayLiteral("/v3/lease/grant");
const QByteArray leaseKeepAlivePath = QByteArrayLiteral("/v3/lease/keepalive");
const QByteArray leaseRevokePath = QByteArrayLiteral("/v3/lease/revoke");
const QByteArray leaseTimeToLivePath = QByteArrayLiteral("/v3/lease/timetolive");
const QByteArray watchPath = QByteArrayLiteral("/v3/watch");

// Keys and values may hold any bytes, which JSON text cannot, so they travel as base64: the key
// "ab" is sent as "YWI=".
QJsonValue encoded(const QByteArray &bytes)
{
    return EtcdGateway::encode(bytes);
}

// Only key, value and lease are sent; the store assigns the revisions itself. A lease of 0 means
// none to etcd, so such a put also takes the key off a lease it was on.
QJsonObject putRequest(const KeyValue &kv)
{
    return {{QStringLiteral("key"), encoded(kv.key)},
            {QStringLiteral("value"), encoded(kv.value)},
            {QStringLiteral("lease"), QString::number(kv.lease)}};
}

// One condition on one key. field names the JSON member that carries the operand and has to fit
// target: "VALUE" goes with "value", "CREATE" with "create_revision".
QJsonObject compare(const QByteArray &key, const char *target, const char *result, const char *field,
                    const QJsonValue &value)
{
    return {{QStringLiteral("key"), encoded(key)},
            {QStringLiteral("target"), QLatin1String(target)},
            {QStringLiteral("result"), QLatin1String(result)},
            {QLatin1String(field), value}};
}

// A transaction that runs onSuccess when every comparison holds, and else
// reads key back.
QJsonObject transaction(const QJsonArray &comparisons, const QJsonObject &onSuccess, const QByteArray &readBack)
{
    QJsonObject txn{{QStringLiteral("compare"), comparisons}, {QStringLiteral("success"), QJsonArray{onSuccess}}};
    // With an empty readBack there is no failure branch, so a caller learns only that the
    // conditions did not hold, not what the key holds now.
    if (!readBack.isEmpty())
        txn.insert(QStringLiteral("failure"),
                   QJsonArray{QJsonObject{{QStringLiteral("request_range"), QJsonObject{{QStringLiteral("key"), encoded(readBack)}}}}});
    return txn;
}

// A member absent from the JSON, such as the value in a keys-only answer, decodes to empty bytes
// rather than to an error.
KeyValue keyValueOf(const QJsonObject &kv)
{
    return {EtcdGateway::decode(kv.value(QStringLiteral("key"))), EtcdGateway::decode(kv.value(QStringLiteral("value"))),
            EtcdGateway::number(kv.value(QStringLiteral("lease"))),
            EtcdGateway::number(kv.value(QStringLiteral("create_revision"))),
            EtcdGateway::number(kv.value(QStringLiteral("mod_revision")))};
}

// The key a failed transaction read back, if it was there.
QJsonArray readBackOf(const QJsonObject &txnAnswer)
{
    // Every step yields an empty value when its part is missing, so this also copes with a failed
    // transaction that found no key and with a successful one, whose first response belongs to the
    // put and has no range.
    const QJsonArray responses = txnAnswer.value(QStringLiteral("responses")).toArray();
    return EtcdGateway::keyValues(responses.at(0).toObject().value(QStringLiteral("response_range")).toObject());
}

// An answer that arrived but lacks its essential part is reported as Refused, so that the caller
// does not go on with a zero in place of the result.
KvStatus malformed(const QString &what)
{
    return {KvFailure::Refused, QStringLiteral("etcd's answer has no %1").arg(what)};
}

} // namespace

// The store may grant another time than was asked, so renewals should be timed by
// grantedTtlSeconds. Both out-parameters are assigned even when the call failed and mean something
// only with an ok status.
KvStatus EtcdKeyValue::grantLease(int ttlSeconds, qint64 &leaseId, qint64 &grantedTtlSeconds, int budgetMs)
{
    const EtcdReply reply =
        m_gateway.call(leaseGrantPath, QJsonObject{{QStringLiteral("TTL"), QString::number(ttlSeconds)}}, budgetMs);
    leaseId = EtcdGateway::number(reply.body.value(QStringLiteral("ID")));
    grantedTtlSeconds = EtcdGateway::number(reply.body.value(QStringLiteral("TTL")));
    // 0 is etcd's way of saying no lease; passed on as an id, it would let keys be written that
    // never expire.
    if (reply.ok && leaseId == 0)
        return malformed(QStringLiteral("lease"));
    return reply.status();
}

KvStatus EtcdKeyValue::keepAlive(qint64 leaseId, qint64 &ttlSeconds, int budgetMs)
{
    const EtcdReply reply =
        m_gateway.call(leaseKeepAlivePath, QJsonObject{{QStringLiteral("ID"), QString::number(leaseId)}}, budgetMs);
    // Keep-alive is a streaming call in etcd, so the gateway wraps its answer in "result", unlike
    // the plain answer to a grant.
    const QJsonObject result = reply.body.value(QStringLiteral("result")).toObject();
    if (reply.ok && result.isEmpty())
        return malformed(QStringLiteral("result"));
    ttlSeconds = EtcdGateway::number(result.value(QStringLiteral("TTL")));
    return reply.status();
}

// Revoking a lease makes etcd delete every key attached to it, so the holder gives up all it wrote
// on the lease in one step.
KvStatus EtcdKeyValue::revokeLease(qint64 leaseId, int budgetMs)
{
    return m_gateway.call(leaseRevokePath, QJsonObject{{QStringLiteral("ID"), QString::number(leaseId)}}, budgetMs)
        .status();
}

// Without "keys" set to true etcd answers with the lease's times alone. The keys are appended, so
// what the list held before stays in it.
KvStatus EtcdKeyValue::leaseKeys(qint64 leaseId, QList<QByteArray> &keys, int budgetMs)
{
    const EtcdReply reply = m_gateway.call(
        leaseTimeToLivePath, QJsonObject{{QStringLiteral("ID"), QString::number(leaseId)}, {QStringLiteral("keys"), true}},
        budgetMs);
    for (const QJsonValue &key : reply.body.value(QStringLiteral("keys")).toArray())
        keys << EtcdGateway::decode(key);
    return reply.status();
}

// Pairs are appended to found, which is not cleared first. The revision comes from the answer's
// header and fits the pairs read: after a read at 41, a watch from 42 misses no change and repeats
// none, and 41 can serve as guardRevision in createIfAbsent.
KvStatus EtcdKeyValue::range(const QByteArray &prefix, bool keysOnly, QList<KeyValue> &found, qint64 &revision,
                             int budgetMs)
{
    const EtcdReply reply = m_gateway.call(kvRange, EtcdGateway::prefixRange(prefix, keysOnly), budgetMs);
    for (const QJsonValue &kv : EtcdGateway::keyValues(reply.body))
        found << keyValueOf(kv.toObject());
    revision = EtcdGateway::number(reply.body.value(QStringLiteral("header")).toObject().value(QStringLiteral("revision")));
    return reply.status();
}

KvStatus EtcdKeyValue::createIfAbsent(const KeyValue &kv, const QByteArray &guardPrefix, qint64 guardRevision,
                                      CreateResult &result, KeyValue &existing, int budgetMs)
{
    // etcd gives a key that does not exist the create revision 0, so this comparison holds only
    // while the key is absent.
    QJsonArray comparisons{compare(kv.key, "CREATE", "EQUAL", "create_revision", QStringLiteral("0"))};
    if (!guardPrefix.isEmpty()) {
        // The prefix range turns the guard into a comparison over all keys under the prefix; a
        // single one that fails it stops the transaction.
        QJsonObject guard = EtcdGateway::prefixRange(guardPrefix, false);
        guard.insert(QStringLiteral("target"), QStringLiteral("MOD"));
        guard.insert(QStringLiteral("result"), QStringLiteral("LESS"));
        // etcd has no less-or-equal comparison, hence the + 1: with guardRevision 41 the test is
        // "less than 42", so a key last changed at 41 passes and one changed at 42 does not.
        guard.insert(QStringLiteral("mod_revision"), QString::number(guardRevision + 1));
        comparisons.append(guard);
    }
    const EtcdReply reply =
        m_gateway.call(kvTxn, transaction(comparisons, {{QStringLiteral("request_put"), putRequest(kv)}}, kv.key), budgetMs);
    // Leaves result and existing as the caller set them, since nothing is known about the key.
    if (!reply.ok)
        return reply.status();
    const QJsonArray readBack = readBackOf(reply.body);
    // A failed transaction reads the key back in the same step. If it is there, the answer is
    // Exists, even when the guard failed too; if it is not, the create condition held and only the
    // guard can have failed.
    result = reply.body.value(QStringLiteral("succeeded")).toBool() ? CreateResult::Created
        : readBack.isEmpty()                                        ? CreateResult::GuardChanged
                                                                    : CreateResult::Exists;
    if (result == CreateResult::Exists)
        existing = keyValueOf(readBack.at(0).toObject());
    return reply.status();
}

// kv.lease is both the condition and the lease written, so a successful put keeps the key where it
// hangs. written is false after a failed call as well; the status tells the two apart.
KvStatus EtcdKeyValue::putIfOnLease(const KeyValue &kv, bool &written, int budgetMs)
{
    const QJsonArray comparisons{compare(kv.key, "LEASE", "EQUAL", "lease", QString::number(kv.lease))};
    const EtcdReply reply =
        m_gateway.call(kvTxn, transaction(comparisons, {{QStringLiteral("request_put"), putRequest(kv)}}, {}), budgetMs);
    written = reply.body.value(QStringLiteral("succeeded")).toBool();
    return reply.status();
}

KvStatus EtcdKeyValue::put(const KeyValue &kv, int budgetMs)
{
    return m_gateway.call(kvPut, putRequest(kv), budgetMs).status();
}

// A caller that lost the race can work out its next attempt from current and pass current.value as
// expected, without another read.
KvStatus EtcdKeyValue::replaceIfValue(const KeyValue &kv, const QByteArray &expected, bool &replaced,
                                      KeyValue &current, int budgetMs)
{
    const QJsonArray comparisons{compare(kv.key, "VALUE", "EQUAL", "value", encoded(expected))};
    const EtcdReply reply =
        m_gateway.call(kvTxn, transaction(comparisons, {{QStringLiteral("request_put"), putRequest(kv)}}, kv.key), budgetMs);
    if (!reply.ok)
        return reply.status();
    replaced = reply.body.value(QStringLiteral("succeeded")).toBool();
    const QJsonArray readBack = readBackOf(reply.body);
    // After a success current is a copy of kv as passed in, so its revisions are the caller's and
    // not those the store just assigned.
    current = replaced ? kv : readBack.isEmpty() ? KeyValue() : keyValueOf(readBack.at(0).toObject());
    return reply.status();
}

// Comparing and deleting in one transaction matters: with a separate read first, a value written
// by another client in between would be deleted unseen.
KvStatus EtcdKeyValue::deleteIfValue(const QByteArray &key, const QByteArray &value, bool &deleted, int budgetMs)
{
    const QJsonArray comparisons{compare(key, "VALUE", "EQUAL", "value", encoded(value))};
    const QJsonObject remove{{QStringLiteral("request_delete_range"), QJsonObject{{QStringLiteral("key"), encoded(key)}}}};
    const EtcdReply reply = m_gateway.call(kvTxn, transaction(comparisons, remove, {}), budgetMs);
    deleted = reply.body.value(QStringLiteral("succeeded")).toBool();
    return reply.status();
}

// In creates the value is what gets written; in deletes it is what the key must still hold. Two
// creates and one delete give three comparisons and three writes. No key may appear twice in
// creates, as etcd refuses a transaction that puts one key twice, and its limit on operations per
// transaction bounds both lists together.
KvStatus EtcdKeyValue::writeAllOrNothing(const QList<KeyValue> &creates, const QList<KeyValue> &deletes, bool &done,
                                         int budgetMs)
{
    QJsonArray comparisons;
    QJsonArray writes;
    for (const KeyValue &kv : creates) {
        comparisons.append(compare(kv.key, "CREATE", "EQUAL", "create_revision", QStringLiteral("0")));
        writes.append(QJsonObject{{QStringLiteral("request_put"), putRequest(kv)}});
    }
    for (const KeyValue &kv : deletes) {
        comparisons.append(compare(kv.key, "VALUE", "EQUAL", "value", encoded(kv.value)));
        writes.append(QJsonObject{{QStringLiteral("request_delete_range"), QJsonObject{{QStringLiteral("key"), encoded(kv.key)}}}});
    }
    const EtcdReply reply = m_gateway.call(
        kvTxn, QJsonObject{{QStringLiteral("compare"), comparisons}, {QStringLiteral("success"), writes}}, budgetMs);
    done = reply.body.value(QStringLiteral("succeeded")).toBool();
    return reply.status();
}

KvStatus EtcdKeyValue::deleteKey(const QByteArray &key, bool &deleted, int budgetMs)
{
    const EtcdReply reply = m_gateway.call(kvDeleteRange, {{QStringLiteral("key"), encoded(key)}}, budgetMs);
    // The request names a single key, so the count is 1 or nothing. When several callers delete
    // the same key, only one sees true, which lets RemovalMailbox use this to claim a request
    // before handling it.
    deleted = EtcdGateway::number(reply.body.value(QStringLiteral("deleted"))) == 1;
    return reply.status();
}

// The watch's first message confirms it; a message without a result is the
// stream's error (a member that lost its leader says so).
KvStatus EtcdKeyValue::watch(const QByteArray &prefix, qint64 fromRevision, const std::function<void()> &started,
                             const std::function<void(const QList<KvEvent> &)> &changed, WatchStop &stop)
{
    QJsonObject create = EtcdGateway::prefixRange(prefix, false);
    // The start revision is inclusive: a change made at fromRevision itself is delivered too.
    create.insert(QStringLiteral("start_revision"), QString::number(fromRevision));
    KvStatus ended;
    const auto onMessage = [&](const QJsonObject &message) {
        const QJsonObject result = message.value(QStringLiteral("result")).toObject();
        if (result.isEmpty() || result.value(QStringLiteral("canceled")).toBool()) {
            const QString reason = result.isEmpty()
                ? message.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString()
                : result.value(QStringLiteral("cancel_reason")).toString();
            // The kind of failure is read from the reason's text: "etcdserver: no leader" becomes
            // NoLeader, while a reason about a compacted revision becomes Refused.
            ended = {reason.contains(QLatin1String("leader")) ? KvFailure::NoLeader : KvFailure::Refused,
                     QStringLiteral("the watch was cancelled: %1").arg(reason.isEmpty() ? QStringLiteral("no reason given") : reason)};
            return false;
        }
        if (result.value(QStringLiteral("created")).toBool())
            started();
        const QJsonArray events = result.value(QStringLiteral("events")).toArray();
        QList<KvEvent> batch;
        batch.reserve(events.size());
        for (const QJsonValue &event : events) {
            const QJsonObject object = event.toObject();
            // etcd leaves the type out for a put, its default, so anything but "DELETE" counts as
            // a write.
            batch.append({keyValueOf(object.value(QStringLiteral("kv")).toObject()),
                          object.value(QStringLiteral("type")).toString() == QLatin1String("DELETE")});
        }
        // The confirming message usually carries no events; changed is not called with an empty
        // batch.
        if (!batch.isEmpty())
            changed(batch);
        return true;
    };
    const EtcdReply reply = m_gateway.stream(watchPath, {{QStringLiteral("create_request"), create}}, onMessage, stop);
    // An ok reply means onMessage returned false, and then ended holds the reason. In the other
    // cases, such as a broken connection, ended was never set and the gateway's status tells why.
    return reply.ok ? ended : reply.status();
}

} // namespace LicenseServer
