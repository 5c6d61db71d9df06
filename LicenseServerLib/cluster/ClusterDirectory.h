#pragma once

#include "base/BackgroundLoop.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace LicenseServer {

class KeyValueStore;

// A node as it published itself.
struct ClusterMember {
    QString name;
    QString address;
    QString version;
    QString started;
    QString licensesDigest;
    QString policyDigest; // empty: no seat policy
};

// A seat held anywhere in the cluster, as its seat record tells.
struct ClusterHolder {
    QString license;
    QString node;
    QString client;
    QString user;
    QString host;
    QString since;
    QString leaseId;
    // A lent seat's end (UTC), on no node's lease; empty for a held seat.
    QString borrowedUntil = {};
};

// A request waiting in line on some node, as its record's key tells.
struct ClusterWaiter {
    QString node;
    QString waiter; // the waiter's id on its node
    qint64 order = 0; // when its record was made: the cluster's order of arrival
};

// What the page, the pool's usage and the admin API know of the cluster.
struct ClusterView {
    QString nodeName;
    bool leaseHeld = false;
    QString ownDigest;
    QString ownPolicyDigest;
    bool reachable = false; // etcd answered the reads below
    QString errorText;
    QList<ClusterMember> members;
    QHash<QString, int> seatsInUse; // cluster-wide, by license id
    QList<ClusterHolder> holders;   // every seat of a limited license, cluster-wide
    QHash<QString, QList<ClusterWaiter>> waiting; // by license id, first come first
};

// The cluster's nodes and seats as etcd lists them, read again on a thread
// of its own every refreshIntervalMs: whoever asks gets the last reading
// and makes no etcd call.
class ClusterDirectory {
public:
    static constexpr int refreshIntervalMs = 1000;

    ClusterDirectory(KeyValueStore &store, const QByteArray &prefix, int callBudgetMs);
    ~ClusterDirectory();

    // Reads once now, then in the background, calling refreshed after each
    // reading on the directory's own thread.
    void start(std::function<void()> refreshed = {});
    // Reads now.
    void refresh();
    ClusterView view() const;
    // The waiters of one license's line, first come first: without a copy of the whole view.
    QList<ClusterWaiter> waitersFor(const QString &licenseId) const;

private:
    ClusterView read();

    KeyValueStore &m_store;
    const QByteArray m_prefix;
    const int m_callBudgetMs;
    mutable std::mutex m_mutex;
    ClusterView m_view;
    std::function<void()> m_refreshed;
    std::unique_ptr<BackgroundLoop> m_loop;
};

} // namespace LicenseServer
