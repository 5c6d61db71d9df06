#pragma once

#include "seats/SeatPool.h"

#include <QByteArray>

namespace LicenseServer {

class ClusterDirectory;
class ClusterSession;
class KeyValueStore;

// The waiting lines the cluster's nodes share. Each waiter of this node is
// a key <prefix>/queue/<license>/<node>/<waiter> on the node's lease, one for
// each line it stands in; the order in which etcd made the keys is the order
// of arrival. A node that dies takes its waiters out of the lines with its
// lease. Turns are read from the cluster's last reading, a second old at
// most, so a turn passes between nodes within about a second; the seats
// themselves are counted in etcd, as ever.
class ClusterLine : public SharedLine {
public:
    ClusterLine(KeyValueStore &store, const ClusterSession &session, const ClusterDirectory &directory,
                const QByteArray &prefix);

    void record(const SeatWaiter &waiter) override;
    void erase(const QString &waiterId, const QStringList &licenses) override;
    bool isTurnOf(const QString &licenseId, const SeatWaiter *waiter) const override;

private:
    QByteArray keyOf(const QString &licenseId, const QString &waiterId) const;

    KeyValueStore &m_store;
    const ClusterSession &m_session;
    const ClusterDirectory &m_directory;
    const QByteArray m_prefix;
};

} // namespace LicenseServer
