#pragma once

#include "LeaseVocabulary.h"
#include "SeatPool.h"
#include "http/HttpConnection.h"

#include <QString>

namespace LicenseServer {

struct AcquireRequest;
struct ServerContext;

struct LeaseResult {
    LeaseEnd end;
    QString text; // the reader's, parser's or writer's text; empty for Denied
};

// One lease on one connection: the acquire request is answered with a grant
// or a denial from the seat pool; after a grant, heartbeats are answered
// until they stop, and the seat goes back to the pool at every end. What
// happens is told as lease events.
class LeaseSession {
public:
    static constexpr int heartbeatTimeoutMs = 10000;

    LeaseSession(HttpConnection &connection, ServerContext &context);

    LeaseResult run(const HttpRequest &acquireRequest);

private:
    // Takes over the seat of the lease a resume token names.
    LeaseResult resume(const AcquireRequest &acquire, const SeatRequest &request);
    // Answers the grant, then its heartbeats; the seat goes back at the end,
    // or, resumable, waits for its holder when the connection was lost.
    LeaseResult hold(const SeatGrant &grant, const LeaseGranted &granted, const QString &sessionToken,
                     const QString &resumeToken, bool resumable);
    // Draining or HeldOff when an administrator said so, else Granted.
    AcquireOutcome adminVerdict(const Holder &holder, qint64 &heldOffMs) const;
    // Waits up to waitMs in line for a seat, with acquisition the denial
    // that sent it there; false when the client left meanwhile.
    bool waitInLine(const SeatRequest &request, const LeaseQueued &queued, int waitMs, Acquisition &acquisition);
    LeaseResult deny(const LeaseDenied &denial, const QString &sessionToken);
    // Answers heartbeats until one fails; the result says how the loop ended.
    LeaseResult answerHeartbeats(const Holder &holder, const SeatGrant &grant);
    // Every end of a granted lease: the seat back in the pool, then told.
    LeaseResult giveSeatBack(const SeatGrant &grant, const LeaseGranted &granted, const LeaseResult &result);
    LeaseEnd endOfFailedRead(ReadFailure failure) const;
    LeaseEnd endOfFailedWrite() const;

    HttpConnection &m_connection;
    ServerContext &m_context;
    // An administrator or the cluster takes the seat back through it.
    Revocation m_revocation;
};

} // namespace LicenseServer
