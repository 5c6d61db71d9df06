#pragma once

#include "base/BackgroundLoop.h"
#include "cluster/EtcdGateway.h"
#include "cluster/EtcdKeyValue.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace LicenseServer {

struct ClusterSettings;

// The id that license files bound to a cluster name: a random id kept in
// etcd under the cluster's prefix, made by whichever node asks first, so
// that every node of one cluster has the same id and another cluster (its
// own prefix or its own etcd) another one.
KvStatus readClusterId(KeyValueStore &store, const QByteArray &prefix, QString &id, int budgetMs);

// This server's id for license files: serverId when set, in cluster mode
// the cluster's id (asked of etcd now), else the one derived from the
// machine id. Empty, with the reason in errorText, when it is not known.
QString serverIdFor(const QString &configuredId, const ClusterSettings &cluster, QString &errorText);

// Reads the cluster's id over a connection of its own; when etcd does not
// answer at start, keeps asking in the background until it does.
class ClusterIdentity {
public:
    using Learned = std::function<void(const QString &id)>;

    ClusterIdentity(const ClusterSettings &settings, const TlsContext *tls);
    ClusterIdentity(KeyValueStore &store, const QByteArray &prefix,
                    std::chrono::milliseconds retryEvery = std::chrono::seconds(1));
    // Stops asking.
    ~ClusterIdentity();
    ClusterIdentity(const ClusterIdentity &) = delete;
    ClusterIdentity &operator=(const ClusterIdentity &) = delete;

    KvStatus readNow(QString &id);
    // Asks again every retryEvery until etcd answers, then calls learned
    // once, on a thread of its own.
    void keepAsking(Learned learned);

private:
    std::unique_ptr<EtcdGateway> m_gateway;
    std::unique_ptr<EtcdKeyValue> m_etcd;
    KeyValueStore &m_store;
    const QByteArray m_prefix;
    const std::chrono::milliseconds m_retryEvery{std::chrono::seconds(1)};
    bool m_learned = false; // on the asker's thread only
    // Last: it stops before the store it asks goes away.
    std::unique_ptr<BackgroundLoop> m_asker;
};

} // namespace LicenseServer
