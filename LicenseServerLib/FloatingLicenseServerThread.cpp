#include "FloatingLicenseServerThread.h"

#include "ConnectionWorkers.h"
#include "Logging.h"
#include "Routes.h"
#include "ServerContext.h"
#include "ServerMetrics.h"
#include "http/HttpConnection.h"
#include "http/ProxyProtocol.h"
#include "http/SocketStream.h"
#include "http/TlsStream.h"

#include <QAbstractEventDispatcher>
#include <QDebug>

#include <sys/socket.h>
#include <unistd.h>

namespace LicenseServer {

namespace {

// The worker thread runs no event loop: this stands in for the dispatcher Qt
// would otherwise create for it, which costs a descriptor and a GLib context
// per thread.
class NoEventDispatcher : public QAbstractEventDispatcher {
public:
    bool processEvents(QEventLoop::ProcessEventsFlags) override { return false; }
    bool hasPendingEvents() override { return false; }
    void registerSocketNotifier(QSocketNotifier *) override {}
    void unregisterSocketNotifier(QSocketNotifier *) override {}
    void registerTimer(int, int, Qt::TimerType, QObject *) override {}
    bool unregisterTimer(int) override { return false; }
    bool unregisterTimers(QObject *) override { return false; }
    QList<TimerInfo> registeredTimers(QObject *) const override { return {}; }
    int remainingTime(int) override { return -1; }
    void wakeUp() override {}
    void interrupt() override {}
    void flush() override {}
};

} // namespace

FloatingLicenseServerThread::FloatingLicenseServerThread(ServerContext &context, ConnectionWorkers &workers)
    : context(context), workers(workers)
{
    setStackSize(stackSizeBytes);
    setEventDispatcher(new NoEventDispatcher);
}

FloatingLicenseServerThread::~FloatingLicenseServerThread()
{
    waitUntilFinished();
}

void FloatingLicenseServerThread::waitUntilFinished()
{
    wait();
    // Qt's own thread handshake is invisible to ThreadSanitizer; taking the
    // lock that run() takes last orders its end before whatever comes next.
    const std::lock_guard<std::mutex> locker(descriptorMutex);
}

void FloatingLicenseServerThread::abortConnection()
{
    const std::lock_guard<std::mutex> locker(descriptorMutex);
    aborted = true;
    if (descriptorOpen)
        ::shutdown(static_cast<int>(socketDescriptor), SHUT_RDWR);
}

// A connection taken just after an abort is shut down at once: serving it
// then ends at its first read.
void FloatingLicenseServerThread::adoptConnection(qintptr descriptor)
{
    const std::lock_guard<std::mutex> locker(descriptorMutex);
    socketDescriptor = descriptor;
    descriptorOpen = true;
    if (aborted)
        ::shutdown(static_cast<int>(socketDescriptor), SHUT_RDWR);
}

void FloatingLicenseServerThread::closeConnection()
{
    {
        const std::lock_guard<std::mutex> locker(descriptorMutex);
        ::close(static_cast<int>(socketDescriptor));
        descriptorOpen = false;
    }
    --context.openConnections;
}

void FloatingLicenseServerThread::run()
{
    ++context.metrics.workerThreads;
    qintptr next = -1;
    while (workers.nextConnection(next)) {
        adoptConnection(next);
        serveConnection();
    }
    --context.metrics.workerThreads;
}

void FloatingLicenseServerThread::serveConnection()
{
    SocketStream stream(static_cast<int>(socketDescriptor));
    if (!stream.isValid()) {
        qCritical() << "Error setting descriptor" << stream.errorText();
        closeConnection();
        return;
    }

    // A trusted load balancer names the client first; every other peer is
    // the client itself.
    // The PROXY header, the TLS handshake and the request all come within
    // the request time-out.
    const qint64 deadline = stream.nowMs() + context.info.requestTimeoutMs;
    ProxiedClient client;
    QString errorText;
    if (isInNetworks(stream.peerAddress(), context.info.trustedProxies)
        && !readProxyHeader(stream, deadline, client, errorText)) {
        closeConnection();
        logInfoPlain(QStringLiteral("Error reading request: %1 (from %2)").arg(errorText, stream.peerAddress()));
        return;
    }
    ProxiedStream clientStream(stream, client);
    std::unique_ptr<TlsStream> tls;
    if (context.tls) {
        tls = std::make_unique<TlsStream>(clientStream, *context.tls);
        if (!tls->handshake(deadline)) {
            closeConnection();
            logInfoPlain(QStringLiteral("Error reading request: %1 (from %2)").arg(tls->errorText(), clientStream.peerText()));
            return;
        }
    }
    ByteStream &transport = tls ? static_cast<ByteStream &>(*tls) : clientStream;
    HttpConnection connection(transport);
    HttpRequest request;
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
    routeRequest(request, connection, context);
    closeConnection();
}

} // namespace LicenseServer
