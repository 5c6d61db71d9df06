// The lease: one acquire request, then heartbeats on the same connection until
// they stop; the seat goes back to the store at every end of the lease.
#include "FloatingLicenseServerThread.h"

#include "ClientRegistry.h"
#include "LeaseRequests.h"
#include "LicenseStore.h"
#include "Logging.h"
#include "http/HttpConnection.h"
#include "responses/LeaseResponses.h"

#include <QDebug>
#include <QTcpSocket>

namespace LicenseServer {

namespace {

// Passed afresh to each read, so it limits the silence before one heartbeat, not the length of the
// lease.
constexpr int heartbeatTimeoutMs = 10000;

// Only NoLicense has a text of its own; any other outcome reads as all seats taken.
QString denyReason(AcquireOutcome outcome, const AcquireRequest &request)
{
    const QString text = outcome == AcquireOutcome::NoLicense
        ? QStringLiteral("There is no license for %1 of version %2.")
        : QStringLiteral("All relevant licenses for %1 of version %2 are already taken.");
    // Both values go in with one call, so a product name that itself contains "%2" is not filled
    // in a second time.
    return text.arg(request.product, request.version);
}

// Answers heartbeats until one fails; returns the text that ended the loop.
QString runHeartbeats(HttpConnection &connection, const QString &key, bool verboseLogging)
{
    QString errorText;
    qint64 heartbeatCount = 0;
    // The loop has no successful exit: a failed read, parse or write is what ends a lease.
    while (true) {
        HttpRequest heartbeat;
        if (!connection.readRequest(heartbeat, errorText, heartbeatTimeoutMs)) {
            qInfo() << "Heartbeat receive failed after " << heartbeatCount << "successful:" << errorText;
            return errorText;
        }
        HeartbeatRequest message;
        if (!parseHeartbeatRequest(heartbeat.body, message, errorText))
            return errorText;
        if (verboseLogging)
            qInfo() << QStringLiteral("Heartbeat %1 OK").arg(key);
        if (!connection.writeResponse(makeHeartbeatResponse(), errorText))
            return errorText;
        // Raised after the answer is written, so a heartbeat whose answer failed is not counted as
        // successful.
        ++heartbeatCount;
    }
}

} // namespace

bool FloatingLicenseServerThread::handleAcquire(const HttpRequest &request, HttpConnection &connection,
                                                QString &errorText)
{
    // Address and port are read while the socket is connected, because Qt clears them on
    // disconnect and the unregister call at the end needs the same pair.
    const QString peerAddress = connection.socket().peerAddress().toString();
    const quint16 peerPort = connection.socket().peerPort();
    const QString key = clientKey(peerAddress, peerPort);

    AcquireRequest acquire;
    if (!parseAcquireRequest(request.body, acquire, errorText))
        return false;

    LicenseRecord license;
    AcquireOutcome outcome = AcquireOutcome::NoLicense;
    if (!licenseStore->acquireSeat(acquire.product, acquire.version, license, outcome)) {
        const QString reason = denyReason(outcome, acquire);
        logInfoPlain(QStringLiteral("Deny request for %1 by %2, reason: %3")
                         .arg(acquire.product + QLatin1Char(' ') + acquire.version, key, reason));
        // A denial that reaches the client counts as a handled request: the result is false only
        // when the write fails.
        return connection.writeResponse(makeAcquireDeniedResponse(reason, acquire.sessionToken), errorText);
    }

    logInfoPlain(QStringLiteral("Acquire seat from license '%1' by %2").arg(license.id(), key));
    const QString releaseLine = QStringLiteral("Release seat from license '%1' by %2").arg(license.id(), key);
    // The client is not registered yet at this point, so a failed grant has only the seat to undo.
    if (!connection.writeResponse(makeAcquireGrantedResponse(license, acquire.sessionToken), errorText)) {
        logInfoPlain(releaseLine);
        licenseStore->releaseSeat(license.id());
        return false;
    }

    clientRegistry->registerClient(peerAddress, peerPort, license, acquire.version);
    // The text that ended the loop becomes the caller's error text, and a granted lease therefore
    // returns false however it ends.
    errorText = runHeartbeats(connection, key, info.verboseLogging);
    logInfoPlain(releaseLine);
    // The seat is free before the entry goes, so for a moment the registry can still list a client
    // whose seat is already available.
    licenseStore->releaseSeat(license.id());
    clientRegistry->unregisterClient(peerAddress, peerPort);
    return false;
}

} // namespace LicenseServer
