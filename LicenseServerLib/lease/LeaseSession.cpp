/*
 * Carries one client connection from its acquire request to the end of its lease. run() parses the
 * request and takes one of three ways: resuming a lease, borrowing a seat, or a fresh acquire that
 * may wait in line. Fresh and resumed grants meet in hold(), and a held seat goes back through
 * endHold(). Where the connection takes tenants, run() returns with stillHeld set and the
 * callbacks from begin() to finish() carry on; otherwise the calling thread blocks until the end.
 * m_waiting and m_held tell those callbacks which stage the session is in.
 */
#include "lease/LeaseSession.h"

#include "base/Logging.h"
#include "base/ThreadWakeup.h"
#include "lease/LeaseEvents.h"
#include "lease/LeaseRequests.h"
#include "lease/LeaseResponses.h"
#include "lease/LingeringSeats.h"
#include "lease/NameHasher.h"
#include "lease/ResumableLeases.h"
#include "lease/SeatLender.h"
#include "seats/HoldOffs.h"

#include <QDebug>
#include <QRandomGenerator>

namespace LicenseServer {

namespace {

QString denyReason(AcquireOutcome outcome, const QString &product, const QString &version, const QDate &ended,
                   qint64 heldOffMs)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when an outcome is added.
    switch (outcome) {
    case AcquireOutcome::Draining:
        return QStringLiteral("No seat for %1 of version %2 is granted here now: an administrator is draining this "
                              "license server.")
            .arg(product, version);
    case AcquireOutcome::HeldOff:
        // Rounded up, so that a client that waits as told does not come back too early: 1500 ms
        // left reads as 3 in no case but as 2, and 1 ms reads as 1.
        return QStringLiteral("An administrator took your seat of %1 of version %2 back; ask again in %3 seconds.")
            .arg(product, version)
            .arg((heldOffMs + 999) / 1000);
    case AcquireOutcome::Expired:
        return QStringLiteral("The license for %1 of version %2 expired on %3.")
            .arg(product, version, isoDateText(ended));
    case AcquireOutcome::NoLicense:
        return QStringLiteral("There is no license for %1 of version %2.").arg(product, version);
    case AcquireOutcome::QueueFull:
        return QStringLiteral("No seat for %1 of version %2 is free, and the queue is full.").arg(product, version);
    case AcquireOutcome::ClusterUnavailable:
        return QStringLiteral("No seat for %1 of version %2 can be granted now: this license server has lost "
                              "contact with its cluster.")
            .arg(product, version);
    case AcquireOutcome::AllTaken:
    case AcquireOutcome::Granted:
    // The policy's refusals carry the rule's own text.
    case AcquireOutcome::Reserved:
    case AcquireOutcome::UserLimit:
    case AcquireOutcome::NotAllowed:
    // So do the resume token's and the borrow's.
    case AcquireOutcome::ResumeRefused:
    case AcquireOutcome::BorrowNotAllowed:
        break;
    }
    return QStringLiteral("All relevant licenses for %1 of version %2 are already taken.").arg(product, version);
}

// The denials that a seat freed later may turn into a grant.
bool isWorthWaiting(AcquireOutcome outcome)
{
    // QueueFull is missing on purpose of the rule: a client that found no room in line is denied
    // with a pause to keep, not queued again.
    return outcome == AcquireOutcome::AllTaken || outcome == AcquireOutcome::Reserved
        || outcome == AcquireOutcome::UserLimit;
}

const QString clusterLeaseRanOut = QStringLiteral("the node's cluster lease ran out");

// Protocol 2's hint to a denied client: a hold-off's own end; a full
// license, a full line, a drained server or a lost cluster may take a seat
// again a little later; the other denials would come again.
constexpr int retryPauseSeconds = 30;

// A negative result makes makeAcquireDeniedResponse() leave the hint out.
int retryAfterSeconds(AcquireOutcome outcome, qint64 heldOffMs)
{
    switch (outcome) {
    case AcquireOutcome::HeldOff:
        // The seconds are rounded up as in denyReason(), 1001 ms giving 2. The lower bound of 1
        // matters when no remaining time is known: resume() passes 0.
        return static_cast<int>(qMax<qint64>(1, (heldOffMs + 999) / 1000));
    case AcquireOutcome::AllTaken:
    case AcquireOutcome::Reserved:
    case AcquireOutcome::UserLimit:
    case AcquireOutcome::QueueFull:
    case AcquireOutcome::Draining:
    case AcquireOutcome::ClusterUnavailable:
        return retryPauseSeconds;
    case AcquireOutcome::Granted:
    case AcquireOutcome::NoLicense:
    case AcquireOutcome::Expired:
    case AcquireOutcome::NotAllowed:
    case AcquireOutcome::ResumeRefused:
    case AcquireOutcome::BorrowNotAllowed:
        break;
    }
    return -1;
}

// What a client of protocol 2 is told when the server ends its held lease;
// empty for the ends the client caused or will not hear of (its lease moved
// to another connection).
QString serverEndText(LeaseEnd end)
{
    switch (end) {
    case LeaseEnd::AdminRemoved:
        return QStringLiteral("An administrator took this seat back.");
    case LeaseEnd::ServerStopping:
        return QStringLiteral("The license server is stopping.");
    case LeaseEnd::ClusterLeaseLost:
        return QStringLiteral("This license server lost contact with its cluster, and with it this seat.");
    case LeaseEnd::SeatKeyDeleted:
        return QStringLiteral("This seat was deleted from the cluster.");
    case LeaseEnd::Harvested:
        return QStringLiteral("This seat was idle for longer than the seat policy allows, and someone needs it.");
    // An empty text is what tells sayWhyTheServerEndedIt() to send nothing.
    default:
        break;
    }
    return QString();
}

// The last answer goes out at once or not at all: its client may have
// stopped reading, and the seat waits for it.
constexpr int lastAnswerWaitMs = 1000;

// Twelve hex digits: short enough to type, random so that it tells nothing
// and two leases out at once practically never share one.
QString newLeaseId()
{
    // The mask keeps 48 of the 64 random bits, which is twelve hex digits; smaller values are
    // padded with zeros, so 0x1f becomes 00000000001f.
    return QStringLiteral("%1").arg(QRandomGenerator::global()->generate64() & 0xffffffffffffULL, 12, 16, QLatin1Char('0'));
}

} // namespace

// The revocation's callback captures this, and LeaseGranted carries the revocation's address. The
// session must therefore stay where it is in memory for as long as its lease can be revoked.
LeaseSession::LeaseSession(HttpConnection &connection, const LeaseParts &parts)
    : m_connection(connection), m_parts(parts), m_revocation([this] { interruptForRevocation(); })
{
}

// A client of protocol 2 hears why its lease ended: its connection stops
// being read, and the heartbeat loop writes the last answer.
void LeaseSession::interruptForRevocation()
{
    // The read that fails because of this ends in endOfFailedRead(), which takes the reason from
    // m_revocation. Interrupting the stream instead would leave no way to write that reason.
    if (m_protocolLevel >= 2)
        m_connection.stream().endReading();
    else
        m_connection.stream().interrupt();
}

// Returns how the lease ended, or a result with stillHeld set when the wait or the lease goes on
// on a loop. In that case the real end is settled later, in work() or finish().
LeaseResult LeaseSession::run(const HttpRequest &acquireRequest)
{
    AcquireRequest acquire;
    QString errorText;
    const bool parsed = parseAcquireRequest(acquireRequest.body, acquire, errorText);
    // Set before anything is answered or any seat is taken, since the answers and
    // interruptForRevocation() go by it.
    m_protocolLevel = acquire.protocolLevel;
    if (!parsed) {
        // Protocol 1 clients never got an answer to a request they sent wrong.
        QString writeError;
        if (m_protocolLevel >= 2)
            m_connection.writeResponse(makeMalformedAcquireResponse(errorText), writeError);
        return {LeaseEnd::MalformedAcquire, errorText};
    }
    // User and host pass through the name hasher here, once, so the pool, the events and the logs
    // that get this holder see only its result.
    const Holder holder{m_connection.stream().peerAddress(), m_connection.stream().peerPort(),
                        m_parts.names.hide(clipped(acquire.user)), m_parts.names.hide(clipped(acquire.host)),
                        newLeaseId(), m_connection.stream().peerCertificateSubject()};
    // Matched in full; kept, shown and logged cut to a sane length.
    const QString product = clipped(acquire.product);
    const QString version = clipped(acquire.version);

    const SeatRequest request{acquire.product, acquire.version, holder};
    // A resume token comes first: a request that also asks to borrow is treated as a resume. The
    // hold-off check below is not made on this way, and draining is handed to resume's register
    // instead.
    if (!acquire.resumeToken.isEmpty())
        return resume(acquire, request);
    // A protocol 1 client that sends a borrow time falls through to an ordinary acquire.
    if (acquire.borrowSeconds > 0 && m_protocolLevel >= 2)
        return borrow(acquire, request);
    qint64 heldOffMs = 0;
    Acquisition acquisition;
    // Granted means here only that no administrator stands in the way; the acquisition holds no
    // seat until the pool has been asked.
    acquisition.outcome = adminVerdict(holder, heldOffMs);
    // A seat still lingering is looked for before the pool is asked for another one. takeBack()
    // fills in both the grant and the lease's description, and no granted event is raised from
    // here.
    if (acquisition.outcome == AcquireOutcome::Granted && m_parts.lingering) {
        SeatGrant grant;
        LeaseGranted granted;
        if (m_parts.lingering->takeBack(request, m_revocation, grant, granted))
            return holdNew(grant, granted, acquire);
    }
    if (acquisition.outcome == AcquireOutcome::Granted)
        acquisition = m_parts.pool.acquire(request, m_revocation);
    if (isWorthWaiting(acquisition.outcome) && acquire.waitSeconds > 0) {
        // Cut to the server's limit before the multiplication, which keeps a huge request from
        // overflowing int: 3000000 seconds asked with a limit of 300 gives 300000 ms.
        const int waitMs = qMin(acquire.waitSeconds, m_parts.maxQueueWaitSeconds) * 1000;
        // The wait may outlast this call, so it takes along what afterAcquisition() will need when
        // work() finishes the job.
        m_waiting.reset(new WaitingInLine{request, {holder, product, version}, acquire, heldOffMs, waitMs});
        // On both ways the pool is asked again right after joining the line. A seat freed between
        // the failed acquire above and the joining would otherwise wake nobody.
        if (m_connection.takesTenants()) {
            // The wait goes on on a loop unless it is over at once.
            if (joinLine(acquisition) && !isWaitOver(acquisition)) {
                LeaseResult waiting;
                waiting.stillHeld = true;
                return waiting;
            }
        } else if (!waitInLine(acquisition)) {
            // waitInLine() has already left the line when it returns false, so only the record of
            // the wait is dropped.
            m_waiting.reset();
            return clientLeftTheLine();
        }
        // The wait is decided and its verdict, a full queue included, is in acquisition. The
        // record must go before a lease is held, as the loop callbacks take a set m_waiting for a
        // client still in line.
        m_waiting.reset();
    }
    return afterAcquisition(acquisition, request, heldOffMs, acquire);
}

// Turns a final verdict into a denial or a held lease. Both run() and work() end here, so a client
// that waited is treated like one served at once.
LeaseResult LeaseSession::afterAcquisition(const Acquisition &acquisition, const SeatRequest &request,
                                           qint64 heldOffMs, const AcquireRequest &acquire)
{
    if (acquisition.outcome != AcquireOutcome::Granted)
        return denyAcquisition(acquisition, request, heldOffMs, acquire.sessionToken);
    const SeatGrant &grant = acquisition.grant;
    const LeaseGranted granted{grant.serial,           request.holder, clipped(request.product),
                               clipped(request.version), grant.license,  &m_revocation};
    // Reported before the answer is written: if that write fails, the seat goes back through
    // endHold() and the release then has a grant to match.
    m_parts.events.granted(granted);
    return holdNew(grant, granted, acquire);
}

LeaseResult LeaseSession::clientLeftTheLine() const
{
    // A wait cut short while the server stops is put down to the server, not to the client.
    return {m_parts.stopping ? LeaseEnd::ServerStopping : LeaseEnd::ConnectionClosed,
            QStringLiteral("The client left the line")};
}

LeaseResult LeaseSession::denyAcquisition(const Acquisition &acquisition, const SeatRequest &request,
                                          qint64 heldOffMs, const QString &sessionToken)
{
    const QString product = clipped(request.product);
    const QString version = clipped(request.version);
    // The pool's own text wins, as it can name the rule that refused; the general wording is the
    // fallback.
    const QString reason = !acquisition.policyText.isEmpty()
        ? acquisition.policyText
        : denyReason(acquisition.outcome, product, version, acquisition.lastEnd, heldOffMs);
    return deny({request.holder, product, version, acquisition.outcome, reason, acquisition.fullLicenses}, sessionToken,
                retryAfterSeconds(acquisition.outcome, heldOffMs));
}

// A borrowed seat is not held by this connection: it is taken from the pool, written down by the
// lender and left out under a certificate. Borrowers neither wait in line nor get a lingering seat
// back.
LeaseResult LeaseSession::borrow(const AcquireRequest &acquire, const SeatRequest &request)
{
    const Holder &holder = request.holder;
    const QString product = clipped(acquire.product);
    const QString version = clipped(acquire.version);
    // No retry hint goes with these refusals, hence the -1.
    const auto refuse = [&](const QString &text) {
        return deny({holder, product, version, AcquireOutcome::BorrowNotAllowed, text, {}}, acquire.sessionToken, -1);
    };
    if (!m_parts.lender)
        return refuse(m_parts.noBorrowing);
    qint64 heldOffMs = 0;
    Acquisition acquisition;
    acquisition.outcome = adminVerdict(holder, heldOffMs);
    if (acquisition.outcome == AcquireOutcome::Granted)
        acquisition = m_parts.pool.acquire(request, m_revocation);
    if (acquisition.outcome != AcquireOutcome::Granted)
        return denyAcquisition(acquisition, request, heldOffMs, acquire.sessionToken);
    const SeatGrant &grant = acquisition.grant;
    // The permitted time depends on which license the seat came from, so the seat has to be taken
    // before the question can be asked.
    const qint64 allowed = m_parts.lender->allowedSeconds(grant.license, holder);
    if (allowed <= 0) {
        // Released straight to the pool, not through giveSeatBack(): no granted event has been
        // raised yet, so a released event would have no counterpart.
        m_parts.pool.release(grant);
        return refuse(QStringLiteral("Borrowing a seat of %1 of version %2 is not allowed by the seat policy.")
                          .arg(product, version));
    }
    const LeaseGranted granted{grant.serial, holder, product, version, grant.license, &m_revocation};
    m_parts.events.granted(granted);
    LentSeat lent;
    QString errorText;
    // The shorter time wins: 86400 seconds asked with 3600 allowed lends the seat for 3600. The
    // loan is recorded before the certificate is sent, so a client does not get one the lender has
    // no record of.
    if (!m_parts.lender->lend(grant, granted, qMin(acquire.borrowSeconds, allowed), lent, errorText)) {
        qWarning().noquote() << QStringLiteral("Cannot lend a seat of license '%1': %2").arg(grant.license.id(), errorText);
        // By now the grant has been reported, so the seat goes back with its released event, and
        // the client then gets an ordinary denial.
        giveSeatBack(grant, granted, {LeaseEnd::WriteFailed, errorText});
        return refuse(QStringLiteral("This license server cannot lend a seat now: it cannot write down what it lends."));
    }
    m_parts.events.borrowed({grant.serial, holder, grant.license, lent.ends});
    GrantDetails details{holder.leaseId, heartbeatTimeoutMs / 1000, lent.certificate, lent.ends};
    if (!m_connection.writeResponse(makeAcquireGrantedResponse(grant.license, acquire.sessionToken, QString(), details),
                                    errorText)) {
        // The certificate may have gone out in part or whole: the seat stays
        // lent rather than be out twice.
        qWarning().noquote() << QStringLiteral("Lent seat from license '%1' to %2, lease %3, but the answer could not be "
                                               "written (%4): it stays out until %5 or its return")
                                    .arg(grant.license.id(), clientKey(holder.address, holder.port), holder.leaseId,
                                         errorText, lent.ends.toString(Qt::ISODate));
        return {LeaseEnd::WriteFailed, errorText};
    }
    // endHold() is not called: the seat stays out after the connection has closed.
    return {LeaseEnd::Borrowed, QString()};
}

// A lease is resumable only if the client asked for it and the server keeps resumable leases.
// Otherwise the token stays empty and the answer leaves the field out.
LeaseResult LeaseSession::holdNew(const SeatGrant &grant, const LeaseGranted &granted, const AcquireRequest &acquire)
{
    const bool resumable = acquire.resumable && m_parts.resumables;
    const QString resumeToken = resumable ? m_parts.resumables->admit(grant, granted.holder, m_revocation) : QString();
    return hold(grant, granted, acquire.sessionToken, resumeToken, resumable);
}

LeaseResult LeaseSession::resume(const AcquireRequest &acquire, const SeatRequest &request)
{
    const QString product = clipped(acquire.product);
    const QString version = clipped(acquire.version);
    ResumableLeases::Resumption resumption;
    // This refusal stands when the server has no register of resumable leases; with one, its
    // answer replaces both outcome and text.
    resumption.acquisition.outcome = AcquireOutcome::ResumeRefused;
    resumption.text = QStringLiteral("This license server does not resume leases.");
    if (m_parts.resumables)
        resumption = m_parts.resumables->resume(acquire.resumeToken, request, m_revocation, m_parts.draining);
    const Acquisition &acquisition = resumption.acquisition;
    if (acquisition.outcome != AcquireOutcome::Granted) {
        const QString reason = !resumption.text.isEmpty()
            ? resumption.text
            : denyReason(acquisition.outcome, product, version, QDate(), 0);
        return deny({request.holder, product, version, acquisition.outcome, reason, {}}, acquire.sessionToken,
                    retryAfterSeconds(acquisition.outcome, 0));
    }
    // A resumed lease stays resumable, and the client is given the token that came with the
    // resumption.
    return hold(acquisition.grant, resumption.granted, acquire.sessionToken, resumption.token, true);
}

// Sends the grant and keeps the seat while heartbeats come. A grant that cannot be sent, or whose
// cluster lease has run out, skips the holding and goes directly to endHold(), so the seat is not
// lost.
LeaseResult LeaseSession::hold(const SeatGrant &grant, const LeaseGranted &granted, const QString &sessionToken,
                               const QString &resumeToken, bool resumable)
{
    QString errorText;
    LeaseResult result;
    // In cluster mode a seat is only as good as the node's lease.
    if (!m_parts.pool.mayAnswerFor(grant))
        result = {LeaseEnd::ClusterLeaseLost, clusterLeaseRanOut};
    else if (!m_connection.writeResponse(
                 makeAcquireGrantedResponse(grant.license, sessionToken, resumeToken,
                                            m_protocolLevel >= 2 ? GrantDetails{granted.holder.leaseId, heartbeatTimeoutMs / 1000}
                                                                 : GrantDetails{}),
                 errorText))
        result = {endOfFailedWrite(), errorText};
    else if (m_connection.takesTenants())
        return holdOnLoop(grant, granted, resumable);
    else
        result = holdWhileAnswering(granted.holder, grant);
    return endHold(grant, granted, result, resumable);
}

// Stores what finish() needs to end the lease. Whether this lease was counted is stored too, so
// that finish() takes off exactly what was added here.
LeaseResult LeaseSession::holdOnLoop(const SeatGrant &grant, const LeaseGranted &granted, bool resumable)
{
    m_held = std::make_unique<HeldLease>(HeldLease{grant, granted, resumable, countAmongLeasesToTell(), {}});
    LeaseResult result;
    result.stillHeld = true;
    return result;
}

LeaseResult LeaseSession::endHold(const SeatGrant &grant, const LeaseGranted &granted, const LeaseResult &result,
                                  bool resumable)
{
    returnSeat(grant, granted, result, resumable);
    // A client told its seat was released may ask for it again at once.
    if (result.end == LeaseEnd::Released) {
        // Serialized once and shared by all sessions; the initialization of a local static is
        // thread-safe.
        static const QByteArray releaseResponse = serialize(makeReleaseResponse());
        QString errorText;
        // A failed write changes nothing: the seat is already back, and the lease still ends as
        // released.
        m_connection.writeResponse(releaseResponse, errorText);
    }
    return result;
}

// Offers the seat to three takers in turn: the resumable leases, the lingering seats, then the
// pool. The first to accept keeps it, and a released event is raised here only when it reaches the
// pool.
void LeaseSession::returnSeat(const SeatGrant &grant, const LeaseGranted &granted, const LeaseResult &result,
                              bool resumable)
{
    if (resumable) {
        // A connection lost keeps the seat for its holder to resume.
        if (m_parts.resumables->park(grant, granted, result.end))
            return;
        // Not parked, so the lease is struck from the register before its seat can go to someone
        // else.
        m_parts.resumables->forget(granted.holder.leaseId, granted.revocation);
    }
    if (m_parts.lingering && m_parts.lingering->keep(grant, granted, result.end))
        return;
    giveSeatBack(grant, granted, result);
}

// Returns whether a ring came before the loop was attached, and clears it. begin() then asks for
// work at once, as that ring had no loop to reach.
bool LeaseSession::LoopBell::attach(const std::function<void()> &ring)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_ringLoop = ring;
    return std::exchange(m_rung, false);
}

// To be called before the line is tried. Clearing the flag afterwards could wipe out a ring that
// came during the try, and with it the news of a freed seat.
void LeaseSession::LoopBell::takeRing()
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_rung = false;
}

// The callback runs under the lock, so it must not call back into this bell: std::mutex is not
// recursive. The flag is set even when no loop is attached yet.
void LeaseSession::LoopBell::ring()
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_rung = true;
    if (m_ringLoop)
        m_ringLoop();
}

// On success the client is in line and leaveLine() must follow exactly once. When the line is
// full, the earlier verdict is replaced by QueueFull and there is nothing to leave.
bool LeaseSession::joinLine(Acquisition &acquisition)
{
    WaitingInLine &waiting = *m_waiting;
    if (!m_parts.pool.joinLine(waiting.waiter, m_parts.maxQueueLength)) {
        acquisition = Acquisition{};
        acquisition.outcome = AcquireOutcome::QueueFull;
        return false;
    }
    m_parts.events.queued(waiting.queued);
    // The waiting time counts from the joining, not from the arrival of the request.
    waiting.startMs = nowMs();
    return true;
}

void LeaseSession::leaveLine(QueueExit exit)
{
    const WaitingInLine &waiting = *m_waiting;
    m_parts.pool.leaveLine(m_waiting->waiter);
    m_parts.events.leftQueue(
        {waiting.queued.holder, waiting.queued.product, waiting.queued.version, exit, nowMs() - waiting.startMs});
}

// Joined at 5000 with 30000 to wait, a client has 23000 ms left at 12000. The result is zero or
// negative once the time is up.
qint64 LeaseSession::lineTimeLeftMs() const
{
    return m_waiting->startMs + m_waiting->waitMs - nowMs();
}

// Makes one try for a seat. When it returns true the line has been left and acquisition holds the
// verdict, so callers must not leave it again.
bool LeaseSession::isWaitOver(Acquisition &acquisition)
{
    // Checked before the pool, so that a draining server does not grant a seat to someone already
    // in line.
    if (m_parts.draining) {
        acquisition = Acquisition{};
        acquisition.outcome = AcquireOutcome::Draining;
        leaveLine(QueueExit::Denied);
        return true;
    }
    // Woken when a seat it may have frees, or the licenses or the policy change.
    acquisition = m_parts.pool.acquire(m_waiting->request, m_revocation, &m_waiting->waiter);
    // A verdict that more waiting cannot change, such as a license that has expired meanwhile,
    // ends the wait as surely as a grant does.
    if (acquisition.outcome == AcquireOutcome::Granted || !isWorthWaiting(acquisition.outcome)) {
        leaveLine(acquisition.outcome == AcquireOutcome::Granted ? QueueExit::Granted : QueueExit::Denied);
        return true;
    }
    // Looked at only after the pool was asked, so a seat that frees at the last moment is still
    // granted. The flag is needed beside the clock because timedOut() may end a wait before its
    // time has run out.
    if (m_waiting->timeUp || lineTimeLeftMs() <= 0) {
        leaveLine(QueueExit::Denied);
        return true;
    }
    return false;
}

// Blocks until the wait is decided and returns true, or false if the client spoke or closed. The
// wakeup lives on this stack frame, so it must be set before joining, and the line must be left
// before returning.
bool LeaseSession::waitInLine(Acquisition &acquisition)
{
    ThreadWakeup wakeup;
    m_waiting->waiter.wakeup = &wakeup;
    if (!joinLine(acquisition))
        return true;
    while (!isWaitOver(acquisition)) {
        // A waiting client has nothing to say: what it sends, or its close, ends the wait.
        if (m_connection.stream().waitForPeer(static_cast<int>(lineTimeLeftMs()), wakeup)
            == ThreadWakeup::WaitEnd::Readable) {
            leaveLine(QueueExit::Left);
            return false;
        }
    }
    return true;
}

// Draining outranks a hold-off. heldOffMs is set only when the server is not draining, and Granted
// means no objection, not a seat.
AcquireOutcome LeaseSession::adminVerdict(const Holder &holder, qint64 &heldOffMs) const
{
    if (m_parts.draining)
        return AcquireOutcome::Draining;
    heldOffMs = m_parts.holdOffs.remainingMs(holder.address, holder.user, holder.host,
                                               QDateTime::currentMSecsSinceEpoch());
    return heldOffMs > 0 ? AcquireOutcome::HeldOff : AcquireOutcome::Granted;
}

// The denial is reported before the answer is written, so it is known even if the client has gone.
// Protocol 1 gets default details and so neither reason nor hint.
LeaseResult LeaseSession::deny(const LeaseDenied &denial, const QString &sessionToken, int retryAfter)
{
    m_parts.events.denied(denial);
    const DenialDetails details =
        m_protocolLevel >= 2 ? DenialDetails{denialReasonName(denial.reason), retryAfter} : DenialDetails{};
    QString errorText;
    if (!m_connection.writeResponse(makeAcquireDeniedResponse(denial.text, sessionToken, details), errorText))
        return {LeaseEnd::WriteFailed, errorText};
    return {LeaseEnd::Denied, QString()};
}

LeaseResult LeaseSession::giveSeatBack(const SeatGrant &grant, const LeaseGranted &granted, const LeaseResult &result)
{
    // release() tells whether the seat's license is still loaded; if it is not, that goes into the
    // cause reported for the release.
    const bool licenseLoaded = m_parts.pool.release(grant);
    m_parts.events.released(
        {grant.serial, granted.holder, grant.license, result.end, releaseCauseOf(result.end, !licenseLoaded)});
    return result;
}

// The blocking form of answerWhatCame(). Each read gets the full time-out afresh, so a lease lives
// as long as no single gap between heartbeats exceeds it.
LeaseResult LeaseSession::answerHeartbeats(const Holder &holder, const SeatGrant &grant)
{
    m_connection.stream().settle();
    while (true) {
        HttpRequest heartbeat;
        ReadError readError;
        if (!m_connection.readRequest(heartbeat, readError, heartbeatTimeoutMs))
            return failedHeartbeatRead(readError);
        LeaseResult end;
        if (!answerHeartbeat(heartbeat, holder, grant, Writing::Blocking, end))
            return end;
    }
}

LeaseResult LeaseSession::failedHeartbeatRead(const ReadError &readError) const
{
    // The text is cut for the log only; the result carries it in full.
    qInfo() << "Heartbeat receive failed after " << m_heartbeatCount << "successful:" << clipped(readError.text);
    return {endOfFailedRead(readError.cause), readError.text};
}

// Shared by the blocking and the loop form. False means the lease is over and end says why; on
// true, end is left untouched.
bool LeaseSession::answerHeartbeat(const HttpRequest &heartbeat, const Holder &holder, const SeatGrant &grant,
                                   Writing writing, LeaseResult &end)
{
    HeartbeatRequest message;
    QString errorText;
    if (!parseHeartbeatRequest(heartbeat.body, message, errorText)) {
        end = {LeaseEnd::MalformedHeartbeat, errorText};
        return false;
    }
    // Answered once the seat is back: see endHold().
    if (message.release) {
        end = {LeaseEnd::Released, QString()};
        return false;
    }
    // A node paused past its lease's deadline answers none of the
    // heartbeats that queued up meanwhile: the seat may be another's now.
    if (!m_parts.pool.mayAnswerFor(grant)) {
        end = {LeaseEnd::ClusterLeaseLost, clusterLeaseRanOut};
        return false;
    }
    // Every heartbeat gets the same answer.
    static const QByteArray heartbeatResponse = serialize(makeHeartbeatResponse());
    // A queued answer may still be partly unsent when this returns; answerWhatCame() looks at the
    // bytes left and waits for them.
    const bool written = writing == Writing::Blocking ? m_connection.writeResponse(heartbeatResponse, errorText)
                                                      : m_connection.queueResponse(heartbeatResponse, errorText);
    if (!written) {
        end = {endOfFailedWrite(), errorText};
        return false;
    }
    // Reached only once the answer was written or queued, so a heartbeat that could not be
    // answered is neither reported nor counted.
    m_parts.events.heartbeat(holder);
    // Only a client that hears why its lease ended may be told it was idle too long.
    if (message.idleSeconds >= 0 && m_protocolLevel >= 2)
        m_parts.events.idle({holder, grant.license, &m_revocation, message.idleSeconds});
    ++m_heartbeatCount;
    return true;
}

// The result must be kept: the caller lowers the counter later only if it was raised here.
bool LeaseSession::countAmongLeasesToTell()
{
    const bool toTell = m_protocolLevel >= 2 && m_parts.leasesToTell;
    if (toTell)
        ++*m_parts.leasesToTell;
    return toTell;
}

LeaseResult LeaseSession::holdWhileAnswering(const Holder &holder, const SeatGrant &grant)
{
    // Counted while held: a stopping server gives these leases a moment to
    // hear why they end.
    const bool toTell = countAmongLeasesToTell();
    // The last answer is tried before the counter goes down. The other way round, the lease would
    // stop counting while its client still has to hear why it ended.
    const LeaseResult result = sayWhyTheServerEndedIt(answerHeartbeats(holder, grant));
    if (toTell)
        --*m_parts.leasesToTell;
    return result;
}

// On the loop: a client waiting in line is tried again off the loop when
// rung or when its wait ends, and leaves the line when it sends anything or
// closes. A held lease's heartbeats are answered as they come; what cannot
// be written at once is waited for before the next is read.
ConnectionTenant::Wait LeaseSession::begin(const std::function<void()> &ring)
{
    if (m_waiting) {
        // A ring that came after the line was joined but before this call is picked up here.
        if (m_waiting->bell.attach(ring))
            return Wait::Work;
        // Counted from the joining, so the time spent before the loop took over is not granted
        // twice.
        m_deadlineMs = m_waiting->startMs + m_waiting->waitMs;
        return Wait::Readable;
    }
    m_deadlineMs = nowMs() + heartbeatTimeoutMs;
    // The client may have sent its first heartbeat with the acquire.
    return answerWhatCame();
}

ConnectionTenant::Wait LeaseSession::readable()
{
    // Left the line: the line is left off the loop, in finish().
    if (m_waiting)
        return Wait::Nothing;
    m_connection.stream().receiveNow();
    return answerWhatCame();
}

ConnectionTenant::Wait LeaseSession::rung()
{
    return m_waiting ? Wait::Work : Wait::Readable;
}

// Returns true while there is something left to watch: the client is still in line, or it now
// holds a lease. A denial or a lease already over returns false.
bool LeaseSession::work()
{
    // A ring from here on is kept for the next wait.
    m_waiting->bell.takeRing();
    Acquisition acquisition;
    if (!isWaitOver(acquisition))
        return true;
    // Moved out first, so that the session no longer counts as waiting when a lease is stored in
    // m_held. The local keeps the request alive, which is passed on by reference.
    const std::unique_ptr<WaitingInLine> waiting = std::move(m_waiting);
    return afterAcquisition(acquisition, waiting->request, waiting->heldOffMs, waiting->acquire).stillHeld;
}

// Answers the heartbeats already received until no complete one is left. The deadline moves only
// after a whole request was answered, so one that trickles in does not extend the lease.
ConnectionTenant::Wait LeaseSession::answerWhatCame()
{
    while (true) {
        HttpRequest heartbeat;
        ReadError readError;
        switch (m_connection.takeRequestNow(heartbeat, readError)) {
        case HttpConnection::Taking::Incomplete:
            return Wait::Readable;
        case HttpConnection::Taking::Failed:
            m_held->end = failedHeartbeatRead(readError);
            return Wait::Nothing;
        case HttpConnection::Taking::Taken:
            break;
        }
        if (!answerHeartbeat(heartbeat, m_held->granted.holder, m_held->grant, Writing::Queued, m_held->end))
            return Wait::Nothing;
        // The client is slow to read. No further heartbeat is taken until this answer is out, and
        // the deadline now limits the writing instead of the silence.
        if (m_connection.stream().device().bytesToWrite() > 0) {
            m_writing = true;
            m_deadlineMs = nowMs() + m_connection.flushWaitMs();
            return Wait::Writable;
        }
        m_deadlineMs = nowMs() + heartbeatTimeoutMs;
    }
}

ConnectionTenant::Wait LeaseSession::writable()
{
    if (!m_connection.stream().flushNow()) {
        m_held->end = {endOfFailedWrite(), m_connection.writeFailureText()};
        return Wait::Nothing;
    }
    // The deadline is not moved on partial progress: the whole answer has to go out within the one
    // flush time.
    if (m_connection.stream().device().bytesToWrite() > 0)
        return Wait::Writable;
    m_writing = false;
    m_deadlineMs = nowMs() + heartbeatTimeoutMs;
    return answerWhatCame();
}

ConnectionTenant::Wait LeaseSession::timedOut()
{
    // A waiter's time is up, or the loop cannot watch it: one last try,
    // then the denial.
    if (m_waiting) {
        m_waiting->timeUp = true;
        return Wait::Work;
    }
    // While an answer is unsent the deadline was the flush's, so its passing is a failed write and
    // not a missed heartbeat.
    if (m_writing) {
        // One last try, which also names the failure as a blocking write does.
        m_connection.stream().device().waitForBytesWritten(0);
        m_held->end = {endOfFailedWrite(), m_connection.writeFailureText()};
    } else {
        // Takes the same path as a blocking read that ran out of time, so a revocation or a
        // stopping server is still named first.
        m_held->end = failedHeartbeatRead(HttpConnection::requestTimedOut());
    }
    return Wait::Nothing;
}

qint64 LeaseSession::nowMs() const
{
    return m_connection.stream().nowMs();
}

// Settles whatever is still open. A client in line leaves it; with no held lease there is nothing
// to do; a held lease gets its last answer, is taken off the counter and only then gives its seat
// back.
void LeaseSession::finish()
{
    if (m_waiting) {
        leaveLine(QueueExit::Left);
        return;
    }
    if (!m_held)
        return;
    const LeaseResult result = sayWhyTheServerEndedIt(m_held->end);
    if (m_held->toTell)
        --*m_parts.leasesToTell;
    endHold(m_held->grant, m_held->granted, result, m_held->resumable);
}

LeaseResult LeaseSession::sayWhyTheServerEndedIt(const LeaseResult &result)
{
    const QString text = serverEndText(result.end);
    if (m_protocolLevel < 2 || text.isEmpty())
        return result;
    const char *reason = releaseCauseName(releaseCauseOf(result.end));
    QString errorText;
    // A failure to write is ignored, and the result is handed back unchanged: the lease has ended
    // either way.
    m_connection.writeResponse(serialize(makeLeaseEndedResponse(reason, text)), errorText, lastAnswerWaitMs);
    return result;
}

// The revocation is asked first, since it may itself have broken the connection. Reporting a plain
// write failure would hide why the seat was taken.
LeaseEnd LeaseSession::endOfFailedWrite() const
{
    if (m_revocation.isRevoked())
        return m_revocation.why();
    return m_parts.stopping ? LeaseEnd::ServerStopping : LeaseEnd::WriteFailed;
}

// Uses the same precedence as endOfFailedWrite(); the read's own failure counts only when the
// server did not end the lease.
LeaseEnd LeaseSession::endOfFailedRead(ReadFailure failure) const
{
    if (m_revocation.isRevoked())
        return m_revocation.why();
    if (m_parts.stopping)
        return LeaseEnd::ServerStopping;
    switch (failure) {
    case ReadFailure::TimedOut:
        return LeaseEnd::HeartbeatTimedOut;
    case ReadFailure::Closed:
    case ReadFailure::Broken:
    case ReadFailure::None:
        return LeaseEnd::ConnectionClosed;
    // The peer did send something, but not a usable request, so these end as a malformed
    // heartbeat.
    case ReadFailure::HeadTooBig:
    case ReadFailure::BodyTooBig:
    case ReadFailure::Malformed:
        break;
    }
    return LeaseEnd::MalformedHeartbeat;
}

} // namespace LicenseServer

