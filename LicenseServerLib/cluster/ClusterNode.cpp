/*
 * Ties together the parts that make one daemon a member of the cluster. The constructor builds
 * them over one etcd gateway, and start() sets them going in a fixed order: join, resume key,
 * lease keeper, seat watch, directory. From then on each reading of the directory tries again for
 * a missing resume key and calls the owner's refreshed function. Digests of the licenses and the
 * policy go out through the session, while view() and writeMetrics() report the state.
 */
#include "cluster/ClusterNode.h"

#include "base/SecretKeyFile.h"
#include "cluster/ClusterRecords.h"
#include "cluster/ClusterSettings.h"
#include "lease/ResumeTokens.h"
#include "monitoring/ServerMetrics.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QJsonDocument>
#include <QStringList>

namespace LicenseServer {

namespace {

QString endpointsText(const QList<QUrl> &endpoints)
{
    QStringList texts;
    for (const QUrl &endpoint : endpoints)
        texts << endpoint.toString();
    return texts.join(QStringLiteral(", "));
}

} // namespace

// The ids are sorted because a QHash has no fixed order, and a newline ends each record, so nodes
// with the same licenses hash the same bytes. Licenses B and A give A's JSON, a newline, B's JSON,
// a newline. Without licenses it is the digest of empty input.
QString licensesDigest(const QHash<QString, LicenseRecord> &licenses)
{
    QStringList ids = licenses.keys();
    ids.sort();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &id : qAsConst(ids)) {
        hash.addData(QJsonDocument(licenses.value(id).toJson()).toJson(QJsonDocument::Compact));
        hash.addData("\n", 1);
    }
    // Sixteen hex digits are the first 8 of the hash's 32 bytes.
    return QString::fromLatin1(hash.result().toHex().left(16));
}

// Members are built in the order the header declares them, so m_session comes last although
// m_seatSlots and m_line take a reference to it earlier. Their constructors may keep that
// reference but must not use it.
ClusterNode::ClusterNode(const ClusterSettings &settings, const NodeFacts &facts, LicenseStore &store,
                         ServerMetrics &metrics, const TlsContext *tls)
    : m_metrics(metrics),
      m_prefix(settings.prefix.toUtf8()),
      m_gateway(settings.endpoints, &metrics, tls),
      m_keyValues(m_gateway),
      m_directory(m_keyValues, settings.prefix.toUtf8(), ClusterSession::callBudgetMs),
      m_seatSlots(m_keyValues, m_session, m_directory, store, m_seatView, settings.prefix.toUtf8()),
      m_seatWatch(m_keyValues, m_seatView, seatsPrefix(settings.prefix.toUtf8()), ClusterSession::callBudgetMs),
      m_line(m_keyValues, m_session, m_directory, settings.prefix.toUtf8()),
      m_session(m_keyValues,
                NodeRecord{settings.prefix.toUtf8(), settings.nodeName, facts.address, facts.version,
                           facts.startTime.toString(Qt::ISODate), endpointsText(settings.endpoints)},
                &metrics)
{
    // The slots need the session and the session needs the slots; only here do both exist.
    m_session.setRider(&m_seatSlots);
}

void ClusterNode::start(const QHash<QString, LicenseRecord> &licenses, std::function<void()> refreshed)
{
    m_session.joinOnce(licensesDigest(licenses));
    // Before the first grant where etcd answers, so that every grant asked
    // to be resumable gets its token.
    learnResumeKey();
    m_session.startKeeper();
    m_seatWatch.start();
    // shareResumeKey() has to come before this, as m_resumeTokens is a plain pointer that the
    // directory's callback reads too.
    m_directory.start([this, refreshed = std::move(refreshed)] {
        learnResumeKey();
        if (refreshed)
            refreshed();
    });
}

// The first node that needs the key makes it; it hangs on no lease, so it
// outlives every node. Until etcd answers, no token is issued or accepted.
void ClusterNode::learnResumeKey()
{
    // Nothing to do when no tokens were shared; once the key is set, the call after each reading
    // ends here.
    if (!m_resumeTokens || m_resumeTokens->hasKey())
        return;
    const KeyValue fresh{m_prefix + "/resume-key", newSecretKey().toHex(), 0};
    CreateResult result = CreateResult::Created;
    KeyValue existing;
    if (!m_keyValues.createIfAbsent(fresh, {}, 0, result, existing, ClusterSession::callBudgetMs).ok())
        return; // the next reading tries again
    // Where another node was first, its key counts and the fresh one is dropped, so that tokens
    // signed by one node are accepted by the others.
    const QByteArray key = QByteArray::fromHex(result == CreateResult::Created ? fresh.value : existing.value);
    // fromHex() skips characters that are not hex digits instead of failing, so a damaged value
    // shows by its length.
    if (key.size() != newSecretKey().size()) {
        // The exchange lets a single call log the warning, which would otherwise come back with
        // each reading.
        if (m_resumeKeyWarned.exchange(true))
            return;
        qWarning().noquote() << QStringLiteral("Cluster: %1/resume-key in etcd is not a key; no lease can be resumed "
                                               "until it is deleted")
                                    .arg(QString::fromUtf8(m_prefix));
        return;
    }
    m_resumeTokens->setKey(key);
}

void ClusterNode::publishLicenses(const QHash<QString, LicenseRecord> &licenses)
{
    m_session.publish(licensesDigest(licenses));
}

void ClusterNode::publishPolicy(const QString &policyDigest)
{
    m_session.publishPolicy(policyDigest);
}

ClusterView ClusterNode::view() const
{
    // The reading can be a moment old, so this node's own name, lease and digests are laid over it
    // from the session.
    ClusterView view = m_directory.view();
    view.nodeName = m_session.nodeName();
    view.leaseHeld = m_session.leaseId() != 0;
    const NodeDigests digests = m_session.digests();
    view.ownDigest = digests.licenses;
    view.ownPolicyDigest = digests.policy;
    return view;
}

// How etcd answers and whether this node holds its lease.
void ClusterNode::writeMetrics(Exposition &out) const
{
    out.single("nivralic_cluster_lease_held", "gauge", "1 while this node holds its etcd lease and grants seats.",
               m_metrics.clusterLeaseHeld);
    out.single("nivralic_cluster_lease_losses_total", "counter",
               "Times this node lost its etcd lease and ended the leases that held cluster seats.",
               m_metrics.clusterLeaseLosses);
    out.single("nivralic_etcd_request_failures_total", "counter",
               "etcd requests without an answer (unreachable member, time-out, no leader) or refused.",
               m_metrics.etcdFailures);
    out.family("nivralic_etcd_request_duration_seconds", "histogram",
               "Duration of etcd requests, each attempt on one member counted.");
    const QString name = QStringLiteral("nivralic_etcd_request_duration_seconds");
    // A Prometheus bucket counts the requests up to its bound, so the slots are added up: 3, 2 and
    // 0 are written as 3, 5 and 5.
    qint64 cumulative = 0;
    for (size_t i = 0; i < ServerMetrics::etcdLatencyBuckets.size(); ++i) {
        cumulative += m_metrics.etcdRequestsUpTo[i];
        out.sampleOf(name + QLatin1String("_bucket"), cumulative,
                     {QStringLiteral("le"), QString::number(ServerMetrics::etcdLatencyBuckets[i])});
    }
    // Read once, so that the +Inf bucket and _count agree while requests go on.
    const qint64 count = m_metrics.etcdRequests;
    out.sampleOf(name + QLatin1String("_bucket"), count, {QStringLiteral("le"), QStringLiteral("+Inf")});
    out.sampleOf(name + QLatin1String("_sum"), m_metrics.etcdRequestMicroseconds / 1e6);
    out.sampleOf(name + QLatin1String("_count"), count);
}


} // namespace LicenseServer
