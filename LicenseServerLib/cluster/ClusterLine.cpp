#include "cluster/ClusterLine.h"

#include "cluster/ClusterDirectory.h"
#include "cluster/ClusterSession.h"
#include "cluster/KeyValueStore.h"

#include <QDebug>
#include <QUrl>

namespace LicenseServer {

ClusterLine::ClusterLine(KeyValueStore &store, const ClusterSession &session, const ClusterDirectory &directory,
                         const QByteArray &prefix)
    : m_store(store), m_session(session), m_directory(directory), m_prefix(prefix)
{
}

QByteArray ClusterLine::keyOf(const QString &licenseId, const QString &waiterId) const
{
    return m_prefix + "/queue/" + QUrl::toPercentEncoding(licenseId) + '/' + m_session.nodeName().toUtf8() + '/'
        + QUrl::toPercentEncoding(waiterId);
}

// Without a lease or an answer the waiter stays unknown to the other nodes:
// it still waits here, and none of the cluster's seats is granted meanwhile.
void ClusterLine::record(const SeatWaiter &waiter)
{
    const qint64 leaseId = m_session.leaseId();
    if (leaseId == 0)
        return;
    for (const QString &license : waiter.licenses) {
        const KvStatus status = m_store.put({keyOf(license, waiter.holder.leaseId), QByteArray(), leaseId},
                                            ClusterSession::callBudgetMs);
        if (!status.ok())
            qWarning().noquote() << QStringLiteral("Cluster: a waiter for license '%1' is not known to the other nodes: %2")
                                        .arg(license, status.errorText);
    }
}

// A record left behind goes with the node's lease.
void ClusterLine::erase(const QString &waiterId, const QStringList &licenses)
{
    for (const QString &license : licenses) {
        bool deleted = false;
        m_store.deleteKey(keyOf(license, waiterId), deleted, ClusterSession::callBudgetMs);
    }
}

bool ClusterLine::isTurnOf(const QString &licenseId, const SeatWaiter *waiter) const
{
    const QList<ClusterWaiter> line = m_directory.waitersFor(licenseId);
    if (line.isEmpty())
        return true;
    const QString self = m_session.nodeName();
    qint64 own = -1;
    for (const ClusterWaiter &entry : line) {
        if (waiter && entry.node == self && entry.waiter == waiter->holder.leaseId)
            own = entry.order;
    }
    for (const ClusterWaiter &entry : line) {
        // Another node's waiter that came first, or that came before this
        // one's record was seen, has the turn.
        if (entry.node != self && (own < 0 || entry.order < own))
            return false;
    }
    return true;
}

} // namespace LicenseServer
