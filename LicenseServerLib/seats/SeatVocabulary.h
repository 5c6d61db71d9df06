#pragma once

#include <QString>

#include <cstddef>

namespace LicenseServer {

// Who asks for a seat: the connection's peer, and what the client said of
// itself. user and host are empty when it did not say, and keyed hashes
// when names are hidden; leaseId is the lease's own short random id.
struct Holder {
    QString address;
    quint16 port = 0;
    QString user;
    QString host;
    QString leaseId;
    // The subject of the client's TLS certificate, when it showed one.
    QString certificate = {};
};

// A connection as the log and the client registry name it: "address:port".
inline QString clientKey(const QString &address, quint16 port)
{
    return QStringLiteral("%1:%2").arg(address).arg(port);
}

// Host names are one host in any letter case (DNS names are); user names
// are compared as written.
inline bool sameHost(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The words a lease's story is told in, shared by the log, the metrics, the
// usage journal and the page: why an acquire was answered as it was, how a
// lease ended, and the cause its seat went back for.

// ClusterUnavailable: in cluster mode, a limited license could not be asked
// for a seat because this node holds no cluster lease. Expired: every license
// that covers the request has passed its end, and expired licenses are refused.
// Draining and HeldOff: an administrator stopped grants on this server, or
// took a seat from this holder a moment ago. Reserved, UserLimit and
// NotAllowed: a rule of the administrator's policy refused the seat.
// QueueFull: no seat was free and the line of waiters was full.
// ResumeRefused: a resume token that is not valid, or whose seat is gone.
// BorrowNotAllowed: a seat asked for to borrow that no BORROW rule allows,
// or that this server cannot lend.
enum class AcquireOutcome {
    Granted,
    NoLicense,
    AllTaken,
    ClusterUnavailable,
    Expired,
    Draining,
    HeldOff,
    Reserved,
    UserLimit,
    NotAllowed,
    QueueFull,
    ResumeRefused,
    BorrowNotAllowed
};

// How a lease attempt ended. Only Denied is a success: every granted lease
// ends in one of the last eleven.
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
    Harvested,          // idle past the policy's time while someone wanted the seat
    Borrowed,           // lent to its holder until a set end: the seat stays out
    BorrowReturned,     // a borrowed seat given back before its end
    Released,           // the client said it is done with the seat
    Resumed,            // its holder resumed the lease on a new connection here
    ResumedElsewhere,   // its holder resumed the lease on another node
};

enum class ReleaseCause {
    HeartbeatTimeout,
    Closed,
    MalformedHeartbeat,
    WriteFailed,
    ServerStopped,
    ClusterLeaseLost,
    SeatKeyDeleted,
    AdminRemoved,
    LicenseWithdrawn, // a reload took the license away while the seat was out
    ResumedElsewhere, // its holder took the seat over on another node
    Harvested,        // idle past the policy's time while someone wanted the seat
    BorrowEnded,      // a borrowed seat whose time ran out
    Returned,         // a borrowed seat given back before its end
    Count
};
constexpr size_t releaseCauseCount = static_cast<size_t>(ReleaseCause::Count);

// "no_license", "all_taken", "cluster_unavailable", "expired", "draining",
// "held_off", "reserved", "user_limit", "not_allowed", "queue_full",
// "resume_refused" or "borrow_not_allowed".

const char *denialReasonName(AcquireOutcome reason);

// How a waiter left the line: "granted", "denied" (its wait ended) or "left"
// (its connection ended).
enum class QueueExit { Granted, Denied, Left, Count };
constexpr size_t queueExitCount = static_cast<size_t>(QueueExit::Count);
const char *queueExitName(QueueExit exit);
// The cause a lease end gives its seat back for; Count for the ends that
// held no seat (a refused acquire, a denial). A seat of a license withdrawn
// meanwhile goes back as LicenseWithdrawn, whatever ended the lease.
ReleaseCause releaseCauseOf(LeaseEnd end, bool licenseWithdrawn = false);
const char *releaseCauseName(ReleaseCause cause);

} // namespace LicenseServer
