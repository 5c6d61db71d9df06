#pragma once

#include "LogThrottle.h"
#include "NameHasher.h"
#include "ServerInfo.h"
#include "admin/HoldOffs.h"

#include <atomic>
#include <vector>

namespace LicenseServer {

class AdminAccess;
class ClientRegistry;
class ClusterNode;
class LeaseEvents;
class LicenseStore;
class MetricsSource;
class PolicyFile;
class RemovalMailbox;
class ResumableLeases;
class SeatPool;
class ServerMetrics;
class TlsContext;
class UsageJournal;

// What every connection worker and its handlers share, owned by the server:
// the licenses and the seat pool, where lease events go, the client
// registry, the counters, the server's settings, and whether the server is
// going away.
struct ServerContext {
    ServerContext(LicenseStore &store, SeatPool &pool, LeaseEvents &events, ClientRegistry &registry,
                  ServerMetrics &metrics, const ServerInfo &info)
        : store(store), pool(pool), events(events), registry(registry), metrics(metrics), info(info)
    {
    }

    LicenseStore &store;
    SeatPool &pool;
    LeaseEvents &events;
    ClientRegistry &registry;
    ServerMetrics &metrics;
    ServerInfo info;
    // Set before the server ends running leases, so that they end as stopped.
    std::atomic<bool> stopping{false};
    // Connections handed to a worker and not yet closed.
    std::atomic<int> openConnections{0};
    // The seat policy's file, or null when there is none.
    const PolicyFile *policyFile = nullptr;
    // The leases whose holders may resume them; null in a bare test setup.
    ResumableLeases *resumables = nullptr;
    // The usage journal, or null when it is off.
    UsageJournal *journal = nullptr;
    // This node of a cluster, or null on a machine alone.
    ClusterNode *cluster = nullptr;
    // Cluster mode: removal requests to and from the other nodes.
    RemovalMailbox *mailbox = nullptr;
    // The admin API's tokens and networks, or null when it is off.
    AdminAccess *admin = nullptr;
    // The listener's TLS, or null when the port speaks plain HTTP.
    const TlsContext *tls = nullptr;
    // Holders an administrator took a seat from, and for how long they wait.
    HoldOffs holdOffs{};
    // Set by an administrator: no new seat is granted here.
    std::atomic<bool> draining{false};
    // Parts that export metric families of their own, registered while the
    // server is wired together.
    std::vector<const MetricsSource *> metricsSources;
    // hideUserNames: user and host names become keyed hashes on arrival.
    NameHasher names{};
    // Status requests refused by statusAllow, logged a few a minute.
    LogThrottle statusRefusals{};
};

} // namespace LicenseServer
