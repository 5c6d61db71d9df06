#pragma once

#include "LicenseStore.h"
#include "cluster/ClusterNode.h"
#include "http/HttpConnection.h"

#include <QString>

#include <atomic>

namespace LicenseServer {

struct UsageClient;

struct AcquireRequest;
struct ServerContext;

// How a lease attempt ended. Only Denied is a success: every granted lease
// ends in one of the last seven.
enum class LeaseEnd {
    MalformedAcquire,   // the acquire body was refused; nothing was answered
    Denied,             // the denial was written
    HeartbeatTimedOut,  // no heartbeat within the heartbeat time-out
    ConnectionClosed,   // the client closed or broke the connection
    MalformedHeartbeat, // a heartbeat that is not one (body, size or HTTP form)
    WriteFailed,        // an answer could not be written
    ServerStopping,     // the server ended the connection on stop or restart
    ClusterLeaseLost,   // the node lost its cluster lease, and with it the seat
    SeatKeyDeleted,     // the seat's key in etcd was deleted by someone else
    AdminRemoved,       // an administrator took the seat back
};

struct LeaseResult {
    LeaseEnd end;
    QString text; // the reader's, parser's or writer's text; empty for Denied
};

// One lease on one connection: the acquire request is answered with a grant or
// a denial; after a grant, heartbeats are answered until they stop, and the
// seat goes back to the store at every end.
class LeaseSession {
public:
    static constexpr int heartbeatTimeoutMs = 10000;

    LeaseSession(HttpConnection &connection, ServerContext &context);

    LeaseResult run(const HttpRequest &acquireRequest);

private:
    bool takeSeat(const AcquireRequest &acquire, const QString &client, LicenseRecord &license,
                  AcquireOutcome &outcome);
    // Draining or HeldOff when an administrator said so, else Granted.
    AcquireOutcome adminVerdict(const UsageClient &client, qint64 &heldOffMs);
    LeaseResult answerHeartbeats(const QString &key);
    // In cluster mode a seat is only as good as the node's lease.
    bool seatStillHeld() const;
    // The usage journal's records, when it is on.
    void journalDenial(const QString &product, const QString &version, const UsageClient &client, AcquireOutcome outcome);
    quint64 journalGrant(const LicenseRecord &license, const QString &product, const QString &version,
                         const UsageClient &client);
    void journalRelease(quint64 lease, LeaseEnd end, bool licenseLoaded);
    void giveSeatBack(const LicenseRecord &license, quint64 lease, const QString &releaseLine, LeaseEnd end);
    LeaseEnd endOfFailedRead(ReadFailure failure) const;
    LeaseEnd endOfFailedWrite() const;
    LeaseEnd endOfRevokedSeat() const;

    HttpConnection &m_connection;
    ServerContext &m_context;
    // In cluster mode, the seat in etcd, and whether the node lost it.
    SeatClaim m_claim;
    std::atomic<bool> m_seatRevoked{false};
    std::atomic<bool> m_adminRemoved{false};
    // The lease's short id, shown to administrators and in its seat record.
    QString m_leaseId;
    std::atomic<ClusterNode::SeatLoss> m_seatLoss{ClusterNode::SeatLoss::LeaseLost};
};

} // namespace LicenseServer
