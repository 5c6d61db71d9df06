#include "ClusterNode.h"

#include "LicenseStore.h"
#include "Logging.h"
#include "ServerConfig.h"
#include "ServerInfo.h"
#include "ServerMetrics.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>

namespace LicenseServer {

namespace {

const QByteArray kvRange = QByteArrayLiteral("/v3/kv/range");
const QByteArray kvPut = QByteArrayLiteral("/v3/kv/put");
const QByteArray kvTxn = QByteArrayLiteral("/v3/kv/txn");
const QByteArray leaseGrant = QByteArrayLiteral("/v3/lease/grant");
const QByteArray leaseKeepAlive = QByteArrayLiteral("/v3/lease/keepalive");
const QByteArray leaseRevoke = QByteArrayLiteral("/v3/lease/revoke");
const QByteArray leaseTimeToLive = QByteArrayLiteral("/v3/lease/timetolive");

// Slots tried one after another before the seats are read again: under a
// race each failed try is a seat another node just took.
constexpr int maxCreatesPerRead = 8;

QJsonObject prefixRange(const QByteArray &prefix, bool keysOnly)
{
    return EtcdGateway::prefixRange(prefix, keysOnly);
}

QJsonArray keyValues(const QJsonObject &rangeResponse)
{
    return EtcdGateway::keyValues(rangeResponse);
}

// The slot number at the end of a seat key, or -1 for anything else.
int slotOf(const QByteArray &key, const QByteArray &prefix)
{
    if (!key.startsWith(prefix))
        return -1;
    bool ok = false;
    const int slot = key.mid(prefix.size()).toInt(&ok);
    return ok && slot >= 0 ? slot : -1;
}

// Where clients reach this node: the listening address, or for an
// any-address the first address the machine has.
QString publishedAddress(const ServerInfo &info)
{
    const bool any = info.host == QHostAddress::AnyIPv4 || info.host == QHostAddress::AnyIPv6
        || info.host == QHostAddress::Any;
    const QHostAddress host = any && !info.runtimeHosts.isEmpty() ? info.runtimeHosts.first() : info.host;
    return host.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]:%2").arg(host.toString()).arg(info.port)
                                                            : QStringLiteral("%1:%2").arg(host.toString()).arg(info.port);
}

qint64 millisecondsUntil(SafetyClock::time_point then)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(then - SafetyClock::now()).count();
}

QString randomClaimId()
{
    quint64 id[2];
    QRandomGenerator::system()->fillRange(id);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(id), sizeof id).toHex());
}

} // namespace

QString licensesDigest(const QHash<QString, LicenseRecord> &licenses)
{
    QStringList ids = licenses.keys();
    ids.sort();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &id : qAsConst(ids)) {
        hash.addData(QJsonDocument(licenses.value(id).toJson()).toJson(QJsonDocument::Compact));
        hash.addData("\n", 1);
    }
    return QString::fromLatin1(hash.result().toHex().left(16));
}

ClusterNode::ClusterNode(const ClusterSettings &settings, const ServerInfo &info, LicenseStore &store,
                         ServerMetrics &metrics)
    : m_nodeName(settings.nodeName),
      m_prefix(settings.prefix.toUtf8()),
      m_address(publishedAddress(info)),
      m_version(info.version),
      m_started(info.startTime.toString(Qt::ISODate)),
      m_store(store),
      m_metrics(metrics),
      m_gateway(settings.endpoints, &metrics),
      m_directory(m_gateway, m_prefix, callBudgetMs)
{
}

ClusterNode::~ClusterNode()
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_keeper.joinable())
        m_keeper.join();
    // Only this thread is left to touch the lease now.
    const qint64 leaseId = m_leaseId;
    m_leaseId = 0;
    if (leaseId != 0)
        revokeLease(leaseId, callBudgetMs);
    m_metrics.clusterLeaseHeld = 0;
}

void ClusterNode::start(const QHash<QString, LicenseRecord> &licenses)
{
    m_digest = licensesDigest(licenses);
    join();
    m_keeper = std::thread([this] { keepLease(); });
    m_directory.start();
}

void ClusterNode::publishLicenses(const QHash<QString, LicenseRecord> &licenses)
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_digest = licensesDigest(licenses);
        m_republish = true;
    }
    m_wake.notify_all();
}

void ClusterNode::beginLeaving()
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_leaving = true;
}

QByteArray ClusterNode::seatPrefix(const QString &licenseId) const
{
    // Encoded, so that an id with a slash cannot read as another id's slot.
    return m_prefix + "/seats/" + QUrl::toPercentEncoding(licenseId) + '/';
}

SlotSource::Take ClusterNode::takeSlot(const LicenseRecord &license, const SeatRequest &request,
                                      Revocation &revocation, SlotClaim &claim)
{
    bool unavailable = false;
    if (!claimSlot(license, request, revocation, claim, unavailable))
        return unavailable ? Take::Unavailable : Take::Full;
    m_store.countSeat(license.id());
    return Take::Taken;
}

bool ClusterNode::giveSlotBack(const LicenseRecord &license, const SlotClaim &claim)
{
    releaseClaim(claim);
    return m_store.releaseSeat(license.id());
}

QHash<QString, qint32> ClusterNode::slotsInUse() const
{
    return m_directory.view().seatsInUse;
}

// Reads the license's seats, then creates the key of a free slot below the
// count. While seats at or above the count are still out (the count was
// lowered), a seat is created only if no seat of the license changed since the
// read, so that racing nodes cannot together exceed the count.
bool ClusterNode::claimSlot(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation,
                            SlotClaim &claim, bool &unavailable)
{
    qint64 leaseId = 0;
    quint64 number = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        leaseId = m_leaseId;
        number = m_nextClaimNumber++;
    }
    if (leaseId == 0) {
        unavailable = true;
        return false;
    }
    const QByteArray prefix = seatPrefix(license.id());
    // The lease and a random id make the value this claim's alone: only this
    // very attempt can find it in a key and take the seat for its own.
    const QByteArray value = QJsonDocument(QJsonObject{{QStringLiteral("node"), m_nodeName},
                                                       {QStringLiteral("lease"), QString::number(leaseId, 16)},
                                                       {QStringLiteral("claim"), randomClaimId()},
                                                       {QStringLiteral("client"), request.holder.address},
                                                       {QStringLiteral("product"), clipped(request.product)},
                                                       {QStringLiteral("version"), clipped(request.version)},
                                                       {QStringLiteral("user"), request.holder.user},
                                                       {QStringLiteral("host"), request.holder.host},
                                                       {QStringLiteral("leaseId"), request.holder.leaseId},
                                                       {QStringLiteral("since"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}})
                                 .toJson(QJsonDocument::Compact);
    for (int round = 0; round < 3; ++round) {
        const EtcdReply seats = m_gateway.call(kvRange, prefixRange(prefix, true), callBudgetMs);
        if (!seats.ok) {
            reportFailure(QStringLiteral("read the seats of license '%1'").arg(license.id()), seats.errorText);
            unavailable = true;
            return false;
        }
        QSet<int> taken;
        bool heldAboveCount = false;
        const QJsonArray kvs = keyValues(seats.body);
        for (const QJsonValue &kv : kvs) {
            const int slot = slotOf(EtcdGateway::decode(kv.toObject().value(QStringLiteral("key"))), prefix);
            taken.insert(slot);
            heldAboveCount = heldAboveCount || slot < 0 || slot >= license.count();
        }
        if (kvs.size() >= license.count())
            return false;
        const qint64 revision =
            EtcdGateway::number(seats.body.value(QStringLiteral("header")).toObject().value(QStringLiteral("revision")));
        // Starting at a random slot keeps nodes from racing for the same one.
        const int start = static_cast<int>(QRandomGenerator::global()->bounded(license.count()));
        int tries = 0;
        for (int i = 0; i < license.count() && tries < maxCreatesPerRead; ++i) {
            const int slot = (start + i) % license.count();
            if (taken.contains(slot))
                continue;
            ++tries;
            const QByteArray key = prefix + QByteArray::number(slot);
            const SlotResult result = tryCreate(key, value, leaseId, heldAboveCount ? prefix : QByteArray(), revision);
            if (result == SlotResult::Failed) {
                unavailable = true;
                return false;
            }
            if (result == SlotResult::Changed)
                break;
            if (result == SlotResult::Taken)
                continue;
            int superseded = 0;
            {
                const std::lock_guard<std::mutex> locker(m_mutex);
                // Created on a lease lost meanwhile: the key goes with that lease.
                if (m_leaseId != leaseId) {
                    unavailable = true;
                    return false;
                }
                // A key is created only where none is: a holder here of the
                // same key lost it to a delete by someone else.
                superseded = takeBackSeats([&key](quint64, const HeldSeat &other) { return other.key == key; });
                m_holders.insert(number, {key, &revocation});
            }
            logDeletedKeys(superseded);
            claim = {key, value, leaseId, number};
            return true;
        }
    }
    return false;
}

ClusterNode::SlotResult ClusterNode::tryCreate(const QByteArray &key, const QByteArray &value, qint64 leaseId,
                                               const QByteArray &guardPrefix, qint64 guardRevision)
{
    QJsonArray compare{QJsonObject{{QStringLiteral("key"), EtcdGateway::encode(key)},
                                   {QStringLiteral("target"), QStringLiteral("CREATE")},
                                   {QStringLiteral("result"), QStringLiteral("EQUAL")},
                                   {QStringLiteral("create_revision"), QStringLiteral("0")}}};
    if (!guardPrefix.isEmpty()) {
        QJsonObject guard = prefixRange(guardPrefix, false);
        guard.insert(QStringLiteral("target"), QStringLiteral("MOD"));
        guard.insert(QStringLiteral("result"), QStringLiteral("LESS"));
        guard.insert(QStringLiteral("mod_revision"), QString::number(guardRevision + 1));
        compare.append(guard);
    }
    const QJsonObject put{{QStringLiteral("key"), EtcdGateway::encode(key)},
                          {QStringLiteral("value"), EtcdGateway::encode(value)},
                          {QStringLiteral("lease"), QString::number(leaseId)}};
    const QJsonObject txn{{QStringLiteral("compare"), compare},
                          {QStringLiteral("success"), QJsonArray{QJsonObject{{QStringLiteral("request_put"), put}}}},
                          {QStringLiteral("failure"),
                           QJsonArray{QJsonObject{{QStringLiteral("request_range"),
                                                   QJsonObject{{QStringLiteral("key"), EtcdGateway::encode(key)}}}}}}};
    const EtcdReply reply = m_gateway.call(kvTxn, txn, callBudgetMs);
    if (!reply.ok) {
        reportFailure(QStringLiteral("create a seat"), reply.errorText);
        return SlotResult::Failed;
    }
    if (reply.body.value(QStringLiteral("succeeded")).toBool())
        return SlotResult::Claimed;
    const QJsonArray responses = reply.body.value(QStringLiteral("responses")).toArray();
    const QJsonArray kvs = keyValues(responses.at(0).toObject().value(QStringLiteral("response_range")).toObject());
    if (kvs.isEmpty())
        return SlotResult::Changed;
    // An attempt that timed out on one member may have been applied before
    // the next member was asked: then the seat is this claim's own.
    return EtcdGateway::decode(kvs.at(0).toObject().value(QStringLiteral("value"))) == value ? SlotResult::Claimed
                                                                                             : SlotResult::Taken;
}

void ClusterNode::releaseClaim(const SlotClaim &claim)
{
    if (!claim.isHeld())
        return;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_holders.remove(claim.number);
        // A lost lease took the key with it; a leaving node revokes its lease.
        if (claim.leaseId != m_leaseId || m_leaving)
            return;
    }
    if (deleteSeat(claim, callBudgetMs))
        return;
    const std::lock_guard<std::mutex> locker(m_mutex);
    if (claim.leaseId == m_leaseId)
        m_pendingReleases.append(claim);
}

// Deletes the key only while it still holds this claim's value: after a lost
// lease the slot may belong to another node.
bool ClusterNode::deleteSeat(const SlotClaim &claim, int budgetMs)
{
    const QJsonObject txn{
        {QStringLiteral("compare"), QJsonArray{QJsonObject{{QStringLiteral("key"), EtcdGateway::encode(claim.key)},
                                                           {QStringLiteral("target"), QStringLiteral("VALUE")},
                                                           {QStringLiteral("result"), QStringLiteral("EQUAL")},
                                                           {QStringLiteral("value"), EtcdGateway::encode(claim.value)}}}},
        {QStringLiteral("success"),
         QJsonArray{QJsonObject{{QStringLiteral("request_delete_range"),
                                 QJsonObject{{QStringLiteral("key"), EtcdGateway::encode(claim.key)}}}}}}};
    const EtcdReply reply = m_gateway.call(kvTxn, txn, budgetMs);
    if (!reply.ok)
        reportFailure(QStringLiteral("delete seat %1").arg(QString::fromUtf8(claim.key)), reply.errorText);
    return reply.ok;
}

bool ClusterNode::mayAnswerFor(const SlotClaim &claim) const
{
    if (!claim.isHeld())
        return true;
    // The deadline first: a lease still current after it was read had at
    // least that deadline.
    const Clock::time_point deadline = grantDeadline();
    return m_leaseId.load() == claim.leaseId && Clock::now() < deadline;
}

ClusterView ClusterNode::view() const
{
    ClusterView view = m_directory.view();
    view.nodeName = m_nodeName;
    const std::lock_guard<std::mutex> locker(m_mutex);
    view.leaseHeld = m_leaseId != 0;
    view.ownDigest = m_digest;
    return view;
}

// The keeper: joins, renews, publishes and retries releases until stopped.
void ClusterNode::keepLease()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        const Clock::time_point now = Clock::now();
        if (m_leaseId != 0 && now >= grantDeadline()) {
            loseLease(lock, QStringLiteral("its lease was not renewed in time"));
            continue;
        }
        Clock::time_point next;
        if (m_leaseId == 0) {
            if (now >= m_nextJoin) {
                lock.unlock();
                join();
                lock.lock();
                continue;
            }
            next = m_nextJoin;
        } else if (now >= m_nextRenewal) {
            lock.unlock();
            if (renew())
                checkSeatKeys();
            lock.lock();
            continue;
        } else if (m_republish || !m_pendingReleases.isEmpty()) {
            lock.unlock();
            retryReleases();
            lock.lock();
            next = std::min(m_nextRenewal, Clock::now() + std::chrono::milliseconds(retryIntervalMs));
        } else {
            next = std::min(m_nextRenewal, grantDeadline());
        }
        // A new digest or the stop wakes the keeper early.
        m_wake.wait_until(lock, next);
    }
}

// How long a call of the keeper may take and still end before the deadline.
int ClusterNode::budgetBeforeDeadline() const
{
    const qint64 left = millisecondsUntil(grantDeadline()) - 100;
    return static_cast<int>(qBound<qint64>(1, left, callBudgetMs));
}

void ClusterNode::join()
{
    qint64 stale = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        stale = m_staleLeaseId;
        m_nextJoin = Clock::now() + std::chrono::milliseconds(retryIntervalMs);
    }
    // The seats of a lost lease are freed at once rather than at its expiry.
    if (stale != 0)
        revokeLease(stale, callBudgetMs);
    const Clock::time_point sent = Clock::now();
    const EtcdReply granted =
        m_gateway.call(leaseGrant, QJsonObject{{QStringLiteral("TTL"), QString::number(leaseTtlSeconds)}}, callBudgetMs);
    const qint64 leaseId = EtcdGateway::number(granted.body.value(QStringLiteral("ID")));
    if (!granted.ok || leaseId == 0) {
        reportFailure(QStringLiteral("join"), granted.ok ? QStringLiteral("no lease granted") : granted.errorText);
        return;
    }
    const qint64 ttlMs = EtcdGateway::number(granted.body.value(QStringLiteral("TTL"))) * 1000;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        setGrantDeadline(sent + std::chrono::milliseconds(ttlMs - safetyMarginMs));
    }
    if (!putNodeRecord(leaseId, true, callBudgetMs)) {
        revokeLease(leaseId, callBudgetMs);
        return;
    }
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_leaseId = leaseId; // when stopping, the destructor revokes it
        if (m_staleLeaseId == stale)
            m_staleLeaseId = 0;
        m_nextRenewal = sent + std::chrono::milliseconds(renewIntervalMs);
        m_failureReported = false;
        m_nameConflictReported = false;
    }
    m_metrics.clusterLeaseHeld = 1;
    QStringList endpoints;
    for (const QUrl &endpoint : m_gateway.endpoints())
        endpoints << endpoint.toString();
    logInfoPlain(QStringLiteral("Cluster: node '%1' joined the cluster at %2 with lease %3 (TTL %4 s)")
                     .arg(m_nodeName, endpoints.join(QStringLiteral(", ")))
                     .arg(leaseId)
                     .arg(ttlMs / 1000));
}

bool ClusterNode::renew()
{
    qint64 leaseId = 0;
    int budget = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        leaseId = m_leaseId;
        budget = budgetBeforeDeadline();
    }
    const Clock::time_point sent = Clock::now();
    const EtcdReply reply =
        m_gateway.call(leaseKeepAlive, QJsonObject{{QStringLiteral("ID"), QString::number(leaseId)}}, budget);
    const QJsonObject result = reply.body.value(QStringLiteral("result")).toObject();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_leaseId != leaseId)
        return false;
    if (!reply.ok || result.isEmpty()) {
        m_nextRenewal = Clock::now() + std::chrono::milliseconds(retryIntervalMs);
        lock.unlock();
        reportFailure(QStringLiteral("renew its lease"), reply.ok ? QStringLiteral("no result") : reply.errorText);
        return false;
    }
    const qint64 ttlSeconds = EtcdGateway::number(result.value(QStringLiteral("TTL")));
    if (ttlSeconds <= 0) {
        loseLease(lock, QStringLiteral("etcd says its lease %1 has expired").arg(leaseId));
        return false;
    }
    setGrantDeadline(sent + std::chrono::milliseconds(ttlSeconds * 1000 - safetyMarginMs));
    m_nextRenewal = sent + std::chrono::milliseconds(renewIntervalMs);
    if (m_failureReported) {
        m_failureReported = false;
        lock.unlock();
        logInfoPlain(QStringLiteral("Cluster: etcd answers again; lease %1 renewed").arg(leaseId));
    }
    return true;
}

// Each seat held here must still be a key on the node's lease: a key deleted
// (by hand, say) is a free slot to every other node, so the lease that held
// it ends here. Only seats claimed before the question count: a claim made
// meanwhile may be newer than etcd's answer.
void ClusterNode::checkSeatKeys()
{
    qint64 leaseId = 0;
    QHash<quint64, QByteArray> held;
    int budget = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        leaseId = m_leaseId;
        for (auto it = m_holders.cbegin(); it != m_holders.cend(); ++it)
            held.insert(it.key(), it.value().key);
        budget = budgetBeforeDeadline();
    }
    if (leaseId == 0 || held.isEmpty())
        return;
    const EtcdReply reply = m_gateway.call(
        leaseTimeToLive, QJsonObject{{QStringLiteral("ID"), QString::number(leaseId)}, {QStringLiteral("keys"), true}},
        budget);
    if (!reply.ok) {
        reportFailure(QStringLiteral("check its seats"), reply.errorText);
        return;
    }
    QSet<QByteArray> present;
    for (const QJsonValue &key : reply.body.value(QStringLiteral("keys")).toArray())
        present.insert(EtcdGateway::decode(key));
    int gone = 0;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        if (m_leaseId != leaseId)
            return;
        gone = takeBackSeats([&](quint64 number, const HeldSeat &holder) {
            return held.contains(number) && !present.contains(holder.key);
        });
    }
    logDeletedKeys(gone);
}

// Ends, with m_mutex held as releaseSeat needs, the leases of the seats
// whose keys are gone.
int ClusterNode::takeBackSeats(const std::function<bool(quint64, const HeldSeat &)> &keyIsGone)
{
    int taken = 0;
    for (auto it = m_holders.begin(); it != m_holders.end();) {
        if (keyIsGone(it.key(), it.value())) {
            it.value().revocation->revoke(LeaseEnd::SeatKeyDeleted);
            it = m_holders.erase(it);
            ++taken;
        } else {
            ++it;
        }
    }
    return taken;
}

void ClusterNode::logDeletedKeys(int count) const
{
    if (count == 0)
        return;
    qWarning().noquote() << QStringLiteral("Cluster: %1 seat keys of node '%2' are gone from etcd, deleted by someone "
                                           "else; ending the leases that held them")
                                .arg(count)
                                .arg(m_nodeName);
}

// Every call here ends before the lease's deadline, so that the keeper is
// back in time to stop granting; what does not fit waits for the next round.
void ClusterNode::retryReleases()
{
    qint64 leaseId = 0;
    QList<SlotClaim> pending;
    bool republish = false;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        leaseId = m_leaseId;
        pending.swap(m_pendingReleases);
        republish = m_republish;
        m_republish = false;
    }
    const auto budget = [this] {
        const std::lock_guard<std::mutex> locker(m_mutex);
        return budgetBeforeDeadline();
    };
    if (republish && !putNodeRecord(leaseId, false, budget())) {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_republish = true;
    }
    QList<SlotClaim> failed;
    for (const SlotClaim &claim : qAsConst(pending)) {
        const int budgetMs = budget();
        if (budgetMs < callBudgetMs || !deleteSeat(claim, budgetMs))
            failed.append(claim);
    }
    const std::lock_guard<std::mutex> locker(m_mutex);
    if (m_leaseId == leaseId)
        m_pendingReleases += failed;
}

// The node's record hangs on its lease. Joining creates it only where no
// record is: the name of a live node is not taken over, so that two nodes
// with one name cannot both join. A republish changes only the node's own.
bool ClusterNode::putNodeRecord(qint64 leaseId, bool joining, int budgetMs)
{
    QString digest;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        digest = m_digest;
    }
    const QByteArray record = QJsonDocument(QJsonObject{{QStringLiteral("node"), m_nodeName},
                                                        {QStringLiteral("address"), m_address},
                                                        {QStringLiteral("version"), m_version},
                                                        {QStringLiteral("started"), m_started},
                                                        {QStringLiteral("licensesDigest"), digest}})
                                  .toJson(QJsonDocument::Compact);
    const QJsonValue key = EtcdGateway::encode(m_prefix + "/nodes/" + m_nodeName.toUtf8());
    const QJsonObject compare = joining ? QJsonObject{{QStringLiteral("key"), key},
                                                      {QStringLiteral("target"), QStringLiteral("CREATE")},
                                                      {QStringLiteral("result"), QStringLiteral("EQUAL")},
                                                      {QStringLiteral("create_revision"), QStringLiteral("0")}}
                                        : QJsonObject{{QStringLiteral("key"), key},
                                                      {QStringLiteral("target"), QStringLiteral("LEASE")},
                                                      {QStringLiteral("result"), QStringLiteral("EQUAL")},
                                                      {QStringLiteral("lease"), QString::number(leaseId)}};
    const QJsonObject put{{QStringLiteral("key"), key},
                          {QStringLiteral("value"), EtcdGateway::encode(record)},
                          {QStringLiteral("lease"), QString::number(leaseId)}};
    const QJsonObject txn{{QStringLiteral("compare"), QJsonArray{compare}},
                          {QStringLiteral("success"), QJsonArray{QJsonObject{{QStringLiteral("request_put"), put}}}},
                          {QStringLiteral("failure"),
                           QJsonArray{QJsonObject{{QStringLiteral("request_range"), QJsonObject{{QStringLiteral("key"), key}}}}}}};
    const EtcdReply reply = m_gateway.call(kvTxn, txn, budgetMs);
    if (!reply.ok) {
        reportFailure(QStringLiteral("publish itself"), reply.errorText);
        return false;
    }
    if (reply.body.value(QStringLiteral("succeeded")).toBool())
        return true;
    const QJsonArray responses = reply.body.value(QStringLiteral("responses")).toArray();
    const QJsonArray kvs = keyValues(responses.at(0).toObject().value(QStringLiteral("response_range")).toObject());
    const QJsonObject kv = kvs.at(0).toObject();
    const QJsonObject holder = QJsonDocument::fromJson(EtcdGateway::decode(kv.value(QStringLiteral("value")))).object();
    qint64 stale = 0;
    bool reported = false;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        stale = m_staleLeaseId;
        reported = m_nameConflictReported;
        m_nameConflictReported = true;
    }
    if (reported)
        return false;
    if (stale != 0 && EtcdGateway::number(kv.value(QStringLiteral("lease"))) == stale) {
        qWarning().noquote() << QStringLiteral("Cluster: node '%1' waits for its lost lease %2, which still holds its "
                                               "record, to end before it joins again")
                                    .arg(m_nodeName)
                                    .arg(stale);
        return false;
    }
    qCritical().noquote() << QStringLiteral("Cluster: node '%1' does not join: another live node, at %2 and started "
                                            "%3, has the same name. Give each node a nodeName of its own; this node "
                                            "joins once the name is free.")
                                 .arg(m_nodeName,
                                      holder.value(QStringLiteral("address")).toString(QStringLiteral("an unknown address")),
                                      holder.value(QStringLiteral("started")).toString(QStringLiteral("an unknown time")));
    return false;
}

// Stops granting first, then ends every lease that holds a seat: their keys
// hang on the lost lease and are someone else's to take once it expires.
void ClusterNode::loseLease(std::unique_lock<std::mutex> &lock, const QString &why)
{
    const qint64 lost = m_leaseId;
    m_leaseId = 0;
    m_staleLeaseId = lost;
    m_pendingReleases.clear();
    m_nextJoin = Clock::now();
    const int holders = m_holders.size();
    for (const HeldSeat &holder : qAsConst(m_holders))
        holder.revocation->revoke(LeaseEnd::ClusterLeaseLost);
    m_holders.clear();
    lock.unlock();
    m_metrics.clusterLeaseHeld = 0;
    ++m_metrics.clusterLeaseLosses;
    qCritical().noquote() << QStringLiteral("Cluster: node '%1' stops granting because %2; ending the %3 leases "
                                            "that hold cluster seats")
                                 .arg(m_nodeName, why)
                                 .arg(holders);
    lock.lock();
}

void ClusterNode::revokeLease(qint64 leaseId, int budgetMs)
{
    const EtcdReply reply =
        m_gateway.call(leaseRevoke, QJsonObject{{QStringLiteral("ID"), QString::number(leaseId)}}, budgetMs);
    if (reply.ok)
        logInfoPlain(QStringLiteral("Cluster: lease %1 of node '%2' revoked").arg(leaseId).arg(m_nodeName));
}

void ClusterNode::reportFailure(const QString &what, const QString &errorText)
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        if (m_failureReported)
            return;
        m_failureReported = true;
    }
    qWarning().noquote() << QStringLiteral("Cluster: node '%1' cannot %2: %3").arg(m_nodeName, what, errorText);
}

} // namespace LicenseServer
