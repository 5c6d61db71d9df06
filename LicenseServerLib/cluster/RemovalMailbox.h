#pragma once

#include "base/BackgroundLoop.h"
#include "cluster/ClusterSettings.h"
#include "cluster/KeyValueStore.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

namespace LicenseServer {

// Removal requests between the nodes of a cluster, for an administrator who
// asks one node to end a lease that another holds. The asking node puts the
// request under <prefix>/removals/<holding node>/ on its own etcd lease (a
// request outlives no asker); every node looks in its own box once a second
// on a thread of its own, hands each request to its handler, and deletes it.
class RemovalMailbox {
public:
    static constexpr int pollIntervalMs = 1000;

    using Handler = std::function<void(const QJsonObject &request)>;

    // leaseId gives this node's etcd lease, 0 while it holds none.
    RemovalMailbox(KeyValueStore &store, const ClusterSettings &settings, std::function<qint64()> leaseId,
                   Handler handler);
    RemovalMailbox(const RemovalMailbox &) = delete;
    RemovalMailbox &operator=(const RemovalMailbox &) = delete;

    // Puts request into node's box; false, with the reason, when etcd did
    // not take it or this node holds no lease to put it on.
    bool send(const QString &node, const QJsonObject &request, QString &errorText);

private:
    QByteArray boxOf(const QString &node) const;
    void collect();

    KeyValueStore &m_store;
    const QByteArray m_prefix;
    const QByteArray m_ownBox;
    std::function<qint64()> m_leaseId;
    Handler m_handler;
    // Last: stopped first, before what collect() uses goes.
    BackgroundLoop m_loop;
};

} // namespace LicenseServer
