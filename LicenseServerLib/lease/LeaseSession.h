#pragma once

#include "http/ConnectionTenant.h"
#include "http/HttpConnection.h"
#include "lease/LeaseEvents.h"
#include "base/Wakeup.h"
#include "lease/LeaseRequests.h"
#include "seats/SeatPool.h"
#include "seats/SeatVocabulary.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

namespace LicenseServer {

class HoldOffs;
class LingeringSeats;
class NameHasher;
class SeatLender;
class ResumableLeases;

// What a lease works with, shared by every lease of the server.
struct LeaseParts {
    SeatPool &pool;
    LeaseEvents &events;
    // Holders an administrator took a seat from, and for how long they wait.
    HoldOffs &holdOffs;
    // hideUserNames: user and host names become keyed hashes on arrival.
    const NameHasher &names;
    // Set by an administrator: no new seat is granted here.
    const std::atomic<bool> &draining;
    // Set before the server ends running leases, so that they end as stopped.
    const std::atomic<bool> &stopping;
    // Waiting in line for a seat: the longest wait, the longest line.
    int maxQueueWaitSeconds = 0;
    int maxQueueLength = 0;
    // The leases whose holders may resume them; null: none may.
    ResumableLeases *resumables = nullptr;
    // Counts the held leases whose clients are told why the server ends
    // them (protocol 2): a stop waits for their last answers only when
    // there are some. Null: not counted.
    std::atomic<int> *leasesToTell = nullptr;
    // Seats that stay their holders' for a while after they end; null: none do.
    LingeringSeats *lingering = nullptr;
    // Lends seats until a set end; null: none are lent here, for noBorrowing.
    SeatLender *lender = nullptr;
    QString noBorrowing = {};
};

struct LeaseResult {
    LeaseEnd end = LeaseEnd::Denied;
    QString text; // the reader's, parser's or writer's text; empty for Denied
    // The lease goes on: the session is its connection's tenant, and ends
    // it later (end and text mean nothing yet).
    bool stillHeld = false;
};

// One lease on one connection: the acquire request is answered with a grant
// or a denial from the seat pool; after a grant, heartbeats are answered
// until they stop, and the seat goes back to the pool at every end. What
// happens is told as lease events. On a connection that takes tenants the
// heartbeats are answered on an event loop after run() returned: the session
// is then the connection's tenant.
class LeaseSession : public ConnectionTenant {
public:
    static constexpr int heartbeatTimeoutMs = 10000;

    LeaseSession(HttpConnection &connection, const LeaseParts &parts);

    LeaseResult run(const HttpRequest &acquireRequest);

    // ConnectionTenant
    Wait begin(const std::function<void()> &ring) override;
    Wait readable() override;
    Wait writable() override;
    Wait rung() override;
    Wait timedOut() override;
    bool work() override;
    qint64 deadlineMs() const override { return m_deadlineMs; }
    qint64 nowMs() const override;
    void finish() override;
    // How a lease held as a tenant ended, once finish() ran.
    LeaseResult tenantResult() const { return m_held ? m_held->end : LeaseResult{}; }

private:
    // A seat granted now, or taken again from its lingering, held.
    LeaseResult holdNew(const SeatGrant &grant, const LeaseGranted &granted, const AcquireRequest &acquire);
    // A seat lent to its holder with a certificate, kept without the connection.
    LeaseResult borrow(const AcquireRequest &acquire, const SeatRequest &request);
    // The denial an acquisition that is no grant is answered with.
    LeaseResult denyAcquisition(const Acquisition &acquisition, const SeatRequest &request, qint64 heldOffMs,
                                const QString &sessionToken);
    // Takes over the seat of the lease a resume token names.
    LeaseResult resume(const AcquireRequest &acquire, const SeatRequest &request);
    // Answers the grant, then its heartbeats; the seat goes back at the end,
    // or, resumable, waits for its holder when the connection was lost.
    LeaseResult hold(const SeatGrant &grant, const LeaseGranted &granted, const QString &sessionToken,
                     const QString &resumeToken, bool resumable);
    // Keeps what the loop's heartbeats and the end need.
    LeaseResult holdOnLoop(const SeatGrant &grant, const LeaseGranted &granted, bool resumable);
    // Draining or HeldOff when an administrator said so, else Granted.
    AcquireOutcome adminVerdict(const Holder &holder, qint64 &heldOffMs) const;
    // A grant held, or the denial written.
    LeaseResult afterAcquisition(const Acquisition &acquisition, const SeatRequest &request, qint64 heldOffMs,
                                 const AcquireRequest &acquire);
    // Waits in line on this thread for a seat, with acquisition the denial
    // that sent it there; false when the client left meanwhile.
    bool waitInLine(Acquisition &acquisition);
    // False, with the denial, when the line is full.
    bool joinLine(Acquisition &acquisition);
    // One look at the line: true when the wait is over, the line left and
    // acquisition the seat or the denial.
    bool isWaitOver(Acquisition &acquisition);
    void leaveLine(QueueExit exit);
    qint64 lineTimeLeftMs() const;
    LeaseResult clientLeftTheLine() const;
    // retryAfter: protocol 2's hint, in seconds; negative when none.
    LeaseResult deny(const LeaseDenied &denial, const QString &sessionToken, int retryAfter);
    // The seat of a lease that ended goes back, waits for its holder to
    // resume it, or lingers for its holder; then a release is answered.
    LeaseResult endHold(const SeatGrant &grant, const LeaseGranted &granted, const LeaseResult &result,
                        bool resumable);
    void returnSeat(const SeatGrant &grant, const LeaseGranted &granted, const LeaseResult &result, bool resumable);
    // Answers heartbeats until one fails; the result says how the loop ended.
    LeaseResult answerHeartbeats(const Holder &holder, const SeatGrant &grant);
    // One heartbeat answered (true), or the end it brought in end.
    enum class Writing { Blocking, Queued };
    bool answerHeartbeat(const HttpRequest &heartbeat, const Holder &holder, const SeatGrant &grant, Writing writing,
                         LeaseResult &end);
    LeaseResult failedHeartbeatRead(const ReadError &readError) const;
    // On the loop: answers the heartbeats read so far.
    Wait answerWhatCame();
    // True when the lease was counted among the leases to tell.
    bool countAmongLeasesToTell();
    // Every end of a granted lease: the seat back in the pool, then told.
    LeaseResult giveSeatBack(const SeatGrant &grant, const LeaseGranted &granted, const LeaseResult &result);
    // The heartbeats, then the last answer, counted among the leases to tell.
    LeaseResult holdWhileAnswering(const Holder &holder, const SeatGrant &grant);
    // Protocol 2: the last answer on a lease the server ended itself.
    LeaseResult sayWhyTheServerEndedIt(const LeaseResult &result);
    void interruptForRevocation();
    LeaseEnd endOfFailedRead(ReadFailure failure) const;
    LeaseEnd endOfFailedWrite() const;

    HttpConnection &m_connection;
    const LeaseParts &m_parts;
    // An administrator or the cluster takes the seat back through it.
    Revocation m_revocation;
    // What the client asked to be answered in: 1, or 2 and later. Read by
    // the thread that revokes the lease.
    std::atomic<int> m_protocolLevel{1};
    qint64 m_heartbeatCount = 0;

    // Rings the loop a waiting connection is watched by; a ring that comes
    // while it is not watched is kept until it is.
    class LoopBell : public Wakeup {
    public:
        // True when rung meanwhile.
        bool attach(const std::function<void()> &ring);
        void takeRing();
        void ring() override;

    private:
        std::mutex m_mutex;
        std::function<void()> m_ringLoop;
        bool m_rung = false;
    };
    // A client waiting in line for a seat.
    struct WaitingInLine {
        SeatRequest request;
        LeaseQueued queued;
        AcquireRequest acquire;
        qint64 heldOffMs;
        int waitMs;
        qint64 startMs = 0;
        bool timeUp = false; // said by the loop: the next try is the last
        LoopBell bell = {};
        SeatWaiter waiter{request.product, request.version, request.holder, QDateTime::currentDateTime(), &bell, 0, {}};
    };
    std::unique_ptr<WaitingInLine> m_waiting;

    // A lease held on a loop: what its heartbeats and its end work with.
    struct HeldLease {
        SeatGrant grant;
        LeaseGranted granted;
        bool resumable;
        bool toTell;
        LeaseResult end;
    };
    std::unique_ptr<HeldLease> m_held;
    qint64 m_deadlineMs = 0;
    // An answer waits to be written; the next heartbeat is read after it.
    bool m_writing = false;
};

} // namespace LicenseServer
