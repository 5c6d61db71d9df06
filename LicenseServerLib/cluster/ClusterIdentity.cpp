/*
 * Settles the id a server has for license files: the configured one, the machine's or, in cluster
 * mode, a random one shared through the key-value store. readClusterId proposes a new id and
 * adopts whichever the store ends up holding, so nodes that ask at the same moment agree.
 * serverIdFor asks once and reports a failure, while keepAsking repeats the question on a
 * background thread until it succeeds.
 */
#include "cluster/ClusterIdentity.h"

#include "cluster/ClusterSession.h"
#include "cluster/ClusterSettings.h"
#include "http/TlsStream.h"
#include "licenses/LicenseTrust.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace LicenseServer {

namespace {

QString newClusterId()
{
    // 16 bytes, filled as four 32-bit words, give 32 hex digits, which fits the pattern
    // readClusterId checks.
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

KvStatus readClusterId(KeyValueStore &store, const QByteArray &prefix, QString &id, int budgetMs)
{
    // No lease: the id outlives every node.
    const KeyValue proposed{prefix + "/cluster-id", newClusterId().toLatin1(), 0};
    CreateResult result = CreateResult::Created;
    KeyValue existing;
    // When the key exists already, the proposal is dropped and the stored value comes back in
    // existing.
    KvStatus status = store.createIfAbsent(proposed, {}, 0, result, existing, budgetMs);
    if (!status.ok())
        return status;
    const QString found = QString::fromUtf8(result == CreateResult::Created ? proposed.value : existing.value);
    static const QRegularExpression wellFormed(QStringLiteral("^[0-9A-Za-z._-]{1,64}$"));
    // Guards against a key that holds something else or nothing; id is then left as the caller
    // passed it.
    if (!wellFormed.match(found).hasMatch())
        return {KvFailure::Refused, QStringLiteral("the key '%1' does not hold a cluster id").arg(QString::fromUtf8(proposed.key))};
    id = found;
    return status;
}

QString serverIdFor(const QString &configuredId, const ClusterSettings &cluster, QString &errorText)
{
    // A configured id wins in cluster mode too, and etcd is not asked.
    if (!configuredId.isEmpty() || !cluster.isOn()) {
        const QString id = serverIdentity(configuredId);
        if (id.isEmpty())
            errorText = QStringLiteral("/etc/machine-id does not read; set serverId");
        return id;
    }
    // Stays null without TLS. It is declared out here to outlive the ClusterIdentity below, which
    // gets only a raw pointer.
    std::unique_ptr<TlsContext> tls;
    if (cluster.usesTls()) {
        tls = TlsContext::loadClient(cluster.caFile, cluster.certificateFile, cluster.keyFile,
                                     errorText);
        if (!tls) {
            errorText = QStringLiteral("etcd over TLS: %1").arg(errorText);
            return QString();
        }
    }
    QString id;
    // A temporary for a single read: without keepAsking it starts no loop. On failure id is still
    // empty, which is what the caller gets.
    const KvStatus status = ClusterIdentity(cluster, tls.get()).readNow(id);
    if (!status.ok())
        errorText = QStringLiteral("the cluster's id does not read from etcd: %1").arg(status.errorText);
    return id;
}

// m_store refers to *m_etcd, which is built on *m_gateway. The members are declared in that order,
// so each is made before the one that needs it and destroyed after it.
ClusterIdentity::ClusterIdentity(const ClusterSettings &settings, const TlsContext *tls)
    : m_gateway(std::make_unique<EtcdGateway>(settings.endpoints, nullptr, tls)),
      m_etcd(std::make_unique<EtcdKeyValue>(*m_gateway)),
      m_store(*m_etcd),
      m_prefix(settings.prefix.toUtf8())
{
}

// The caller owns this store and must keep it alive longer than this object; m_gateway and m_etcd
// stay null.
ClusterIdentity::ClusterIdentity(KeyValueStore &store, const QByteArray &prefix, std::chrono::milliseconds retryEvery)
    : m_store(store), m_prefix(prefix), m_retryEvery(retryEvery)
{
}

ClusterIdentity::~ClusterIdentity() = default;

KvStatus ClusterIdentity::readNow(QString &id)
{
    return readClusterId(m_store, m_prefix, id, ClusterSession::callBudgetMs);
}

void ClusterIdentity::keepAsking(Learned learned)
{
    // Once learned, the loop's later rounds do nothing until it is stopped.
    m_asker = std::make_unique<BackgroundLoop>(static_cast<int>(m_retryEvery.count()),
                                               [this, learned = std::move(learned)] {
                                                   QString id;
                                                   // Testing m_learned first spares etcd further calls
                                                   // after success. A malformed id counts as a failure
                                                   // as well and is asked for again next round.
                                                   if (!m_learned && readNow(id).ok()) {
                                                       m_learned = true;
                                                       learned(id);
                                                   }
                                               });
}

} // namespace LicenseServer
