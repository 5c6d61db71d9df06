#pragma once

#include <atomic>

#include "cluster/ClusterDirectory.h"
#include "cluster/ClusterLine.h"
#include "cluster/ClusterSession.h"
#include "cluster/EtcdGateway.h"
#include "cluster/EtcdKeyValue.h"
#include "cluster/SeatSlots.h"
#include "cluster/SeatView.h"
#include "licenses/LicenseRecord.h"
#include "monitoring/Exposition.h"

#include <QDateTime>
#include <QHash>

#include <functional>
#include <QString>

namespace LicenseServer {

class LicenseStore;
class ResumeTokens;
class ServerMetrics;
class TlsContext;
struct ClusterSettings;

// What this node tells the others about itself: where clients reach it
// (address:port), its version and when it started.
struct NodeFacts {
    QString address;
    QString version;
    QDateTime startTime;
};

// This daemon as one node of a cluster whose seat pool lives in etcd: the
// session that keeps the node's lease, the seat slots that ride on it, and
// the directory of the cluster's nodes and seats, over one connection pool.
// It exports the cluster's metric families: the lease and etcd's answers.
class ClusterNode : public MetricsSource {
public:
    // tls: for https endpoints, else null; it outlives the node.
    ClusterNode(const ClusterSettings &settings, const NodeFacts &facts, LicenseStore &store, ServerMetrics &metrics,
                const TlsContext *tls = nullptr);

    // Tries to join once, then keeps the lease and reads the directory in
    // the background.
    // refreshed: called after each reading of the cluster's nodes, seats and
    // waiters, about once a second, on a thread of the cluster's.
    void start(const QHash<QString, LicenseRecord> &licenses, std::function<void()> refreshed = {});
    // Before start: the nodes sign resume tokens with one key, kept in etcd;
    // tokens gets it at the start, or once etcd answers.
    void shareResumeKey(ResumeTokens &tokens) { m_resumeTokens = &tokens; }
    // Publishes the digest of a new set of licenses.
    void publishLicenses(const QHash<QString, LicenseRecord> &licenses);
    // The seat policy in force here, as its digest; empty: none.
    void publishPolicy(const QString &policyDigest);
    // The node is stopping: seats are no longer deleted one by one, as the
    // revoked lease takes them all.
    void beginLeaving() { m_session.beginLeaving(); }

    // This node's etcd lease, 0 while it holds none.
    qint64 leaseId() const { return m_session.leaseId(); }
    // The seat pool's slot source in cluster mode.
    SeatSlots &seatSlots() { return m_seatSlots; }
    SharedLine &line() { return m_line; }
    KeyValueStore &keyValues() { return m_keyValues; }
    ClusterSession &session() { return m_session; }
    const QByteArray &prefix() const { return m_prefix; }
    // The directory's last reading, with this node's own state as it is now.
    ClusterView view() const;

    void writeMetrics(Exposition &out) const override;

private:
    void learnResumeKey();

    // Process-wide: a restart keeps the counts.
    const ServerMetrics &m_metrics;
    const QByteArray m_prefix;
    ResumeTokens *m_resumeTokens = nullptr;
    std::atomic<bool> m_resumeKeyWarned{false};
    EtcdGateway m_gateway;
    EtcdKeyValue m_keyValues;
    ClusterDirectory m_directory;
    SeatView m_seatView;
    SeatSlots m_seatSlots;
    // Stopped before the seat slots and the view go: its thread writes into
    // the view, which tells the slots of deleted keys.
    SeatWatch m_seatWatch;
    ClusterLine m_line;
    // Last, so that it goes first: its keeper stops and its lease is revoked
    // before what rides on it goes.
    ClusterSession m_session;
};

// The digest nodes compare to see whether they loaded the same licenses.
QString licensesDigest(const QHash<QString, LicenseRecord> &licenses);

} // namespace LicenseServer
