/*
 * Runs one worker thread that takes connections from the workers' accepting, one after another,
 * until told to end. Each passes through layers built on its socket: an optional PROXY header,
 * optional TLS, then HTTP, where a single request is read and routed. Afterwards the descriptor is
 * either closed here or handed to the lease loops, and exactly one of the two must happen. Other
 * threads may shut the socket down meanwhile, so the descriptor's state changes only under
 * descriptorMutex.
 */
#include "server/ConnectionWorker.h"

#include "base/Logging.h"
#include "base/Networks.h"
#include "http/HttpConnection.h"
#include "http/ProxyProtocol.h"
#include "http/SocketStream.h"
#include "http/TlsStream.h"
#include "monitoring/ServerMetrics.h"
#include "server/ConnectionWorkers.h"
#include "server/LeaseLoops.h"
#include "server/NoEventDispatcher.h"
#include "server/Routes.h"
#include "server/ServedConnection.h"

#include <QDebug>

#include <sys/socket.h>
#include <unistd.h>

namespace LicenseServer {

ConnectionWorker::ConnectionWorker(const ConnectionParts &parts, ConnectionWorkers &workers)
    : parts(parts), workers(workers)
{
    // Both settings only take effect when made before the thread starts, hence here and not in
    // run().
    setStackSize(stackSizeBytes);
    setEventDispatcher(new NoEventDispatcher);
}

ConnectionWorker::~ConnectionWorker()
{
    // run() uses this object's members, and Qt aborts the process when a QThread is destroyed
    // while still running.
    waitUntilFinished();
}

void ConnectionWorker::waitUntilFinished()
{
    wait();
    // Qt's own thread handshake is invisible to ThreadSanitizer; taking the
    // lock that run() takes last orders its end before whatever comes next.
    const std::lock_guard<std::mutex> locker(descriptorMutex);
}

void ConnectionWorker::endReading()
{
    shutDown(SHUT_RD);
}

void ConnectionWorker::abortConnection()
{
    shutDown(SHUT_RDWR);
}

void ConnectionWorker::shutDown(int how)
{
    const std::lock_guard<std::mutex> locker(descriptorMutex);
    // Set even when no descriptor is open, and never cleared: a stop that comes between two
    // connections still reaches the next one through adoptConnection().
    aborted = true;
    if (descriptorOpen)
        ::shutdown(static_cast<int>(socketDescriptor), how);
}

// A connection taken just after an abort is shut down at once: serving it
// then ends at its first read.
void ConnectionWorker::adoptConnection(qintptr descriptor)
{
    const std::lock_guard<std::mutex> locker(descriptorMutex);
    socketDescriptor = descriptor;
    descriptorOpen = true;
    if (aborted)
        ::shutdown(static_cast<int>(socketDescriptor), SHUT_RDWR);
}

void ConnectionWorker::closeConnection()
{
    {
        // Close and flag change are one step under the lock; otherwise shutDown() could hit a
        // number the system has already given to a new connection.
        const std::lock_guard<std::mutex> locker(descriptorMutex);
        ::close(static_cast<int>(socketDescriptor));
        descriptorOpen = false;
    }
    --parts.openConnections;
    --parts.connectionsOnThreads;
}

void ConnectionWorker::run()
{
    ++parts.metrics.workerThreads;
    qintptr next = -1;
    while (workers.nextConnection(next)) {
        adoptConnection(next);
        serveConnection();
    }
    --parts.metrics.workerThreads;
}

void ConnectionWorker::serveConnection()
{
    // On the heap because a connection with a tenant outlives this call: handOver() moves the
    // whole set of layers to a lease loop.
    auto served = std::make_unique<ServedConnection>(static_cast<int>(socketDescriptor));
    SocketStream &stream = served->socket;
    if (!stream.isValid()) {
        qCritical() << "Error setting descriptor" << stream.errorText();
        closeConnection();
        return;
    }

    // A trusted load balancer names the client first; every other peer is
    // the client itself.
    // The PROXY header, the TLS handshake and the request all come within
    // the request time-out.
    const qint64 deadline = stream.nowMs() + parts.requestTimeoutMs;
    ProxiedClient client;
    QString errorText;
    // The header is read only from a trusted peer; for others the check stops at the first
    // condition and client keeps its default value.
    if (isInNetworks(stream.peerAddress(), parts.trustedProxies)
        && !readProxyHeader(stream, deadline, client, errorText)) {
        closeConnection();
        logInfoPlain(QStringLiteral("Error reading request: %1 (from %2)").arg(errorText, stream.peerAddress()));
        return;
    }
    served->client = std::make_unique<ProxiedStream>(stream, client);
    ProxiedStream &clientStream = *served->client;
    if (parts.tls) {
        served->tls = std::make_unique<TlsStream>(clientStream, *parts.tls);
        if (!served->tls->handshake(deadline)) {
            closeConnection();
            logInfoPlain(QStringLiteral("Error reading request: %1 (from %2)")
                             .arg(served->tls->errorText(), clientStream.peerText()));
            return;
        }
    }
    ByteStream &transport = served->tls ? static_cast<ByteStream &>(*served->tls) : clientStream;
    served->http = std::make_unique<HttpConnection>(transport);
    HttpConnection &connection = *served->http;
    connection.acceptTenants();
    HttpRequest request;
    // What the earlier steps left of the time-out: with 5000 ms allowed and 4800 used, 200 remain.
    // Once the deadline has passed it is 1, never zero or negative.
    const int remainingMs = static_cast<int>(qMax<qint64>(1, deadline - stream.nowMs()));
    ReadError readError;
    if (!connection.readRequest(request, readError, remainingMs)) {
        closeConnection();
        logInfoPlain(QStringLiteral("Error reading request: ") + clipped(readError.text)
                     + QStringLiteral(" (from %1)").arg(transport.peerText()));
        if (readError.cause == ReadFailure::Malformed || readError.cause == ReadFailure::HeadTooBig
            || readError.cause == ReadFailure::BodyTooBig)
            warnOfMalformedRequest(transport.peerText(), readError.text);
        return;
    }
    parts.routes.route(request, connection);
    served->tenant = connection.takeTenant();
    if (served->tenant)
        handOver(std::move(served));
    else
        closeConnection();
}

// The connection is the loops' now: this worker no longer shuts it down.
void ConnectionWorker::handOver(std::unique_ptr<ServedConnection> connection)
{
    {
        const std::lock_guard<std::mutex> locker(descriptorMutex);
        // Cleared before adopt(), since a loop may close the descriptor at any moment after it. A
        // stop falling in between is not lost: the loops shut down late arrivals themselves.
        // openConnections stays counted until they close the connection.
        descriptorOpen = false;
    }
    --parts.connectionsOnThreads;
    workers.loops().adopt(std::move(connection));
}

} // namespace LicenseServer
