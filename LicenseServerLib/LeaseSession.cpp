/*
 * Runs one lease from the acquire request to its end on a single connection, blocking the calling
 * thread throughout. The request passes the administrator's verdict first and then the store or
 * the cluster; a granted seat is journaled, listed in the registry and confirmed to the client,
 * after which heartbeats are answered until something fails. The registry and the cluster can
 * revoke the seat meanwhile: their callbacks set flags and interrupt the stream, and the failed
 * read or write then looks at those flags to name the real cause. Each path after a grant gives
 * the seat back exactly once.
 */
#include "LeaseSession.h"

#include "ClientRegistry.h"
#include "LeaseRequests.h"
#include "LicenseStore.h"
#include "Logging.h"
#include "ServerContext.h"
#include "ServerMetrics.h"
#include "usage/UsageJournal.h"
#include "responses/LeaseResponses.h"

#include <QDebug>
#include <QRandomGenerator>

namespace LicenseServer {

namespace {

// The end date is used for Expired alone and the remaining time for HeldOff alone; callers may
// leave them null and 0 for other outcomes.
QString denyReason(AcquireOutcome outcome, const QString &product, const QString &version, const QDate &ended,
                   qint64 heldOffMs)
{
    switch (outcome) {
    case AcquireOutcome::Draining:
        return QStringLiteral("No seat for %1 of version %2 is granted here now: an administrator is draining this "
                              "license server.")
            .arg(product, version);
    case AcquireOutcome::HeldOff:
        // Rounded up to whole seconds, so that a client which waits as told does not come back too
        // early: 2500 ms gives (2500 + 999) / 1000 = 3, and 1 ms gives 1.
        return QStringLiteral("An administrator took your seat of %1 of version %2 back; ask again in %3 seconds.")
            .arg(product, version)
            .arg((heldOffMs + 999) / 1000);
    case AcquireOutcome::Expired:
        return QStringLiteral("The license for %1 of version %2 expired on %3.")
            .arg(product, version, isoDateText(ended));
    case AcquireOutcome::NoLicense:
        return QStringLiteral("There is no license for %1 of version %2.").arg(product, version);
    case AcquireOutcome::ClusterUnavailable:
        return QStringLiteral("No seat for %1 of version %2 can be granted now: this license server has lost "
                              "contact with its cluster.")
            .arg(product, version);
    // Listed by name instead of under a default label, so a compiler can warn when a new outcome
    // is left without a text.
    case AcquireOutcome::AllTaken:
    case AcquireOutcome::Granted:
        break;
    }
    return QStringLiteral("All relevant licenses for %1 of version %2 are already taken.").arg(product, version);
}

const QString clusterLeaseRanOut = QStringLiteral("the node's cluster lease ran out");

// Twelve hex digits: short enough to type, random so that it tells nothing
// and two leases out at once practically never share one.
QString newLeaseId()
{
    // The mask keeps the low 48 bits, which are twelve hex digits, and small values are padded
    // with zeros: 0xab becomes "0000000000ab".
    return QStringLiteral("%1").arg(QRandomGenerator::global()->generate64() & 0xffffffffffffULL, 12, 16, QLatin1Char('0'));
}

} // namespace

LeaseSession::LeaseSession(HttpConnection &connection, ServerContext &context)
    : m_connection(connection), m_context(context)
{
}

// The result tells the caller how the lease ended. A malformed acquire gets no response here, only
// the returned error text.
LeaseResult LeaseSession::run(const HttpRequest &acquireRequest)
{
    // Address and port are copied once, so registering and unregistering use the same key whatever
    // state the stream is in by then.
    const QString peerAddress = m_connection.stream().peerAddress();
    const quint16 peerPort = m_connection.stream().peerPort();
    const QString key = clientKey(peerAddress, peerPort);

    AcquireRequest acquire;
    QString errorText;
    if (!parseAcquireRequest(acquireRequest.body, acquire, errorText))
        return {LeaseEnd::MalformedAcquire, errorText};
    // Matched in full; kept, shown and logged cut to a sane length.
    const QString product = clipped(acquire.product);
    const QString version = clipped(acquire.version);
    // User and host are replaced by what the name policy returns before anything else sees them,
    // so hold-offs, registry and journal all work with the same form.
    const QString user = m_context.names.hide(clipped(acquire.user));
    const QString host = m_context.names.hide(clipped(acquire.host));
    // Needed before the seat is taken, because in cluster mode the seat's holder record carries
    // it.
    m_leaseId = newLeaseId();

    LicenseRecord license;
    qint64 heldOffMs = 0;
    AcquireOutcome outcome = adminVerdict({peerAddress, user, host}, heldOffMs);
    // The store is asked only when the administrator's verdict is Granted; takeSeat then
    // overwrites the outcome with its own. A draining server thus refuses without touching a seat.
    if (outcome != AcquireOutcome::Granted || !takeSeat(acquire, peerAddress, license, outcome)) {
        // Metrics and store get the product and version as the client sent them, since the clipped
        // copies might no longer match a license.
        ServerMetrics::instance().countDenial(outcome, acquire.product);
        if (outcome == AcquireOutcome::AllTaken)
            ServerMetrics::instance().countFullLicenses(m_context.store.candidates(acquire.product, acquire.version));
        journalDenial(product, version, {peerAddress, user, host}, outcome);
        QDate ended;
        // The store is asked a second time just for the end date that the denial text names.
        if (outcome == AcquireOutcome::Expired)
            m_context.store.outcomeWithoutCandidates(acquire.product, acquire.version, &ended);
        const QString reason = denyReason(outcome, product, version, ended, heldOffMs);
        logInfoPlain(QStringLiteral("Deny request for %1 by %2, reason: %3")
                         .arg(product + QLatin1Char(' ') + version, key, reason));
        if (!m_connection.writeResponse(makeAcquireDeniedResponse(reason, acquire.sessionToken), errorText))
            return {LeaseEnd::WriteFailed, errorText};
        // A denial that was delivered is a regular end, so it carries no error text.
        return {LeaseEnd::Denied, QString()};
    }

    ServerMetrics::instance().countGrant();
    // Ties the later release to this grant in the journal; 0 when there is no journal.
    const quint64 lease = journalGrant(license, product, version, {peerAddress, user, host});
    logInfoPlain(QStringLiteral("Acquire seat from license '%1' by %2").arg(license.id(), key));
    const QString releaseLine = QStringLiteral("Release seat from license '%1' by %2").arg(license.id(), key);
    // The cluster lease may have run out while the seat was being obtained. Checking before the
    // grant is sent keeps the client from being promised a seat that is no longer held; nothing is
    // registered yet, so only the seat is returned.
    if (!seatStillHeld()) {
        giveSeatBack(license, lease, releaseLine, LeaseEnd::ClusterLeaseLost);
        return {LeaseEnd::ClusterLeaseLost, clusterLeaseRanOut};
    }
    // Listed before the grant goes out: a client that has its grant is on the page.
    m_context.registry.registerClient(
        ActiveClient{peerAddress, peerPort, license, version, QDateTime(), user, host, m_leaseId}, [this] {
            // The flags are set before the interrupt, so the lease's thread finds the cause when
            // its blocked read or write fails.
            m_adminRemoved = true;
            m_seatRevoked = true;
            m_connection.stream().interrupt();
        });
    if (!m_connection.writeResponse(makeAcquireGrantedResponse(license, acquire.sessionToken), errorText)) {
        // The write may have failed because the seat was revoked or the server is stopping, so the
        // cause is worked out first and then used for both the journal and the result.
        const LeaseEnd end = endOfFailedWrite();
        giveSeatBack(license, lease, releaseLine, end);
        m_context.registry.unregisterClient(peerAddress, peerPort);
        return {end, errorText};
    }

    const LeaseResult result = answerHeartbeats(key);
    giveSeatBack(license, lease, releaseLine, result.end);
    // The registered callback points at this session, so the entry has to be gone before the
    // session is.
    m_context.registry.unregisterClient(peerAddress, peerPort);
    return result;
}

// From the store, or in cluster mode through etcd.
bool LeaseSession::takeSeat(const AcquireRequest &acquire, const QString &client, LicenseRecord &license,
                            AcquireOutcome &outcome)
{
    // Without a cluster there is no claim and no revoke callback: the local store alone decides.
    if (!m_context.cluster)
        return m_context.store.acquireSeat(acquire.product, acquire.version, license, outcome);
    // Built with the same clipping and hiding as in run, so the cluster and the local registry
    // describe the holder alike.
    const SeatHolder holder{client,
                            clipped(acquire.product),
                            clipped(acquire.version),
                            m_context.names.hide(clipped(acquire.user)),
                            m_context.names.hide(clipped(acquire.host)),
                            m_leaseId};
    const auto revoke = [this](ClusterNode::SeatLoss loss) {
        // The kind of loss is stored before the stream is interrupted, because endOfRevokedSeat
        // reads it once the blocked call has failed.
        m_seatLoss = loss;
        m_seatRevoked = true;
        m_connection.stream().interrupt();
    };
    return m_context.cluster->acquireSeat(m_context.store, acquire.product, acquire.version, holder, revoke, license,
                                          outcome, m_claim);
}

AcquireOutcome LeaseSession::adminVerdict(const UsageClient &client, qint64 &heldOffMs)
{
    // Draining outranks a hold-off and leaves heldOffMs as the caller set it.
    if (m_context.draining)
        return AcquireOutcome::Draining;
    heldOffMs = m_context.holdOffs.remainingMs(client.address, client.user, client.host,
                                               QDateTime::currentMSecsSinceEpoch());
    // Granted here means only that no administrator objects; no seat has been taken yet.
    return heldOffMs > 0 ? AcquireOutcome::HeldOff : AcquireOutcome::Granted;
}

bool LeaseSession::seatStillHeld() const
{
    // Without a cluster no lease can run out, so the seat counts as held until it is given back.
    return !m_context.cluster || m_context.cluster->mayAnswerFor(m_claim);
}

// Every end of a granted lease: logged, back in the store, journaled, counted.
void LeaseSession::giveSeatBack(const LicenseRecord &license, quint64 lease, const QString &releaseLine, LeaseEnd end)
{
    logInfoPlain(releaseLine);
    if (m_context.cluster)
        m_context.cluster->releaseSeat(m_claim);
    // The store's release runs as an argument, so the seat goes back even when there is no journal
    // and journalRelease returns at once. Its result tells whether the license was still loaded.
    journalRelease(lease, end, m_context.store.releaseSeat(license.id()));
    ServerMetrics::instance().countLeaseEnd(end);
}

// Answers heartbeats until one fails; the result says how the loop ended.
LeaseResult LeaseSession::answerHeartbeats(const QString &key)
{
    qint64 heartbeatCount = 0;
    while (true) {
        HttpRequest heartbeat;
        ReadError readError;
        if (!m_connection.readRequest(heartbeat, readError, heartbeatTimeoutMs)) {
            qInfo() << "Heartbeat receive failed after " << heartbeatCount << "successful:" << clipped(readError.text);
            // The log line is cut to length, while the caller gets the full text.
            return {endOfFailedRead(readError.cause), readError.text};
        }
        HeartbeatRequest message;
        QString errorText;
        if (!parseHeartbeatRequest(heartbeat.body, message, errorText))
            return {LeaseEnd::MalformedHeartbeat, errorText};
        // A node paused past its lease's deadline answers none of the
        // heartbeats that queued up meanwhile: the seat may be another's now.
        if (!seatStillHeld())
            return {LeaseEnd::ClusterLeaseLost, clusterLeaseRanOut};
        if (m_context.info.verboseLogging)
            qInfo() << QStringLiteral("Heartbeat %1 OK").arg(key);
        // Every heartbeat gets the same answer.
        static const QByteArray heartbeatResponse = serialize(makeHeartbeatResponse());
        // The answer was serialized once, on the first heartbeat of the process, and is shared by
        // all sessions; it must stay free of anything specific to one lease.
        if (!m_connection.writeResponse(heartbeatResponse, errorText))
            return {endOfFailedWrite(), errorText};
        // Counted after the write, so an answer that could not be sent is in neither the metrics
        // nor the local count.
        ServerMetrics::instance().countHeartbeat();
        ++heartbeatCount;
    }
}

void LeaseSession::journalDenial(const QString &product, const QString &version, const UsageClient &client,
                                 AcquireOutcome outcome)
{
    if (!m_context.journal)
        return;
    UsageEvent denial;
    denial.kind = UsageEvent::Kind::Denial;
    denial.atMs = UsageJournal::nowMs();
    denial.product = product;
    denial.version = version;
    denial.client = client.address;
    denial.user = client.user;
    denial.host = client.host;
    // The journal stores the metrics' name for the outcome, not the sentence sent to the client,
    // so both count denials under the same names.
    denial.detail = QLatin1String(ServerMetrics::denialReasonName(outcome));
    m_context.journal->record(std::move(denial));
}

quint64 LeaseSession::journalGrant(const LicenseRecord &license, const QString &product, const QString &version,
                                   const UsageClient &client)
{
    if (!m_context.journal)
        return 0;
    UsageEvent grant;
    grant.kind = UsageEvent::Kind::Grant;
    grant.atMs = UsageJournal::nowMs();
    grant.lease = m_context.journal->nextLease();
    grant.licenseId = license.id();
    grant.product = product;
    grant.version = version;
    grant.client = client.address;
    grant.user = client.user;
    grant.host = client.host;
    // Copied out first, because the event is moved into the journal on the next line.
    const quint64 lease = grant.lease;
    m_context.journal->record(std::move(grant));
    return lease;
}

// licenseLoaded is false when a reload withdrew the license meanwhile.
void LeaseSession::journalRelease(quint64 lease, LeaseEnd end, bool licenseLoaded)
{
    if (!m_context.journal)
        return;
    UsageEvent release;
    release.kind = UsageEvent::Kind::Release;
    release.atMs = UsageJournal::nowMs();
    release.lease = lease;
    // A withdrawn license takes precedence over how the connection ended: if a reload removed it
    // and the client then timed out, the journal says "license_withdrawn".
    release.detail = !licenseLoaded
        ? QStringLiteral("license_withdrawn")
        : QLatin1String(ServerMetrics::releaseCauseName(ServerMetrics::releaseCauseOf(end)));
    m_context.journal->record(std::move(release));
}

// Meaningful only once m_seatRevoked is set. An administrator's removal wins over a cluster loss
// if both happened.
LeaseEnd LeaseSession::endOfRevokedSeat() const
{
    if (m_adminRemoved)
        return LeaseEnd::AdminRemoved;
    return m_seatLoss == ClusterNode::SeatLoss::KeyDeleted ? LeaseEnd::SeatKeyDeleted : LeaseEnd::ClusterLeaseLost;
}

LeaseEnd LeaseSession::endOfFailedWrite() const
{
    // Revoking interrupts the stream, which looks like an ordinary write failure from here; the
    // flag must therefore be tested before anything else.
    if (m_seatRevoked)
        return endOfRevokedSeat();
    return m_context.stopping ? LeaseEnd::ServerStopping : LeaseEnd::WriteFailed;
}

// The read failure itself decides only when the seat was not revoked and the server is not
// stopping. A timeout during shutdown is thus reported as ServerStopping, not as
// HeartbeatTimedOut.
LeaseEnd LeaseSession::endOfFailedRead(ReadFailure failure) const
{
    if (m_seatRevoked)
        return endOfRevokedSeat();
    if (m_context.stopping)
        return LeaseEnd::ServerStopping;
    switch (failure) {
    case ReadFailure::TimedOut:
        return LeaseEnd::HeartbeatTimedOut;
    case ReadFailure::Closed:
    case ReadFailure::Broken:
    case ReadFailure::None:
        return LeaseEnd::ConnectionClosed;
    // Data did arrive but was no usable request, so these share the end of a heartbeat whose body
    // cannot be parsed.
    case ReadFailure::HeadTooBig:
    case ReadFailure::BodyTooBig:
    case ReadFailure::Malformed:
        break;
    }
    return LeaseEnd::MalformedHeartbeat;
}

} // namespace LicenseServer
