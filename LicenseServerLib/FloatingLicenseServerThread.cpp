#include "FloatingLicenseServerThread.h"

#include "ConnectionQueue.h"
#include "LeaseSession.h"
#include "Logging.h"
#include "ServerContext.h"
#include "ServerMetrics.h"
#include "http/HttpConnection.h"
#include "admin/AdminApi.h"
#include "http/ProxyProtocol.h"
#include "http/SocketStream.h"
#include "responses/MetricsPage.h"
#include "responses/StaticFiles.h"
#include "responses/StatusPage.h"
#include "usage/UsageJournal.h"
#include "usage/UsageReports.h"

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

FloatingLicenseServerThread::FloatingLicenseServerThread(qintptr socketDescriptor, ServerContext &context,
                                                         ConnectionQueue &queue, QObject *parent)
    : QThread(parent), socketDescriptor(socketDescriptor), context(context), queue(queue)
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
    ++ServerMetrics::instance().workerThreads;
    qintptr next = socketDescriptor;
    do {
        adoptConnection(next);
        serveConnection();
    } while (queue.take(next, idleTimeoutMs));
    --ServerMetrics::instance().workerThreads;
}

void FloatingLicenseServerThread::serveConnection()
{
    SocketStream stream(static_cast<int>(socketDescriptor));
    if (!stream.isValid()) {
        emit error(stream.errorText());
        qCritical() << "Error setting descriptor" << stream.errorText();
        closeConnection();
        return;
    }

    // A trusted load balancer names the client first; every other peer is
    // the client itself.
    ProxiedClient client;
    QString errorText;
    if (isInNetworks(stream.peerAddress(), context.info.trustedProxies)
        && !readProxyHeader(stream, stream.nowMs() + context.info.requestTimeoutMs, client, errorText)) {
        closeConnection();
        logInfoPlain(QStringLiteral("Error reading request: %1 (from %2)").arg(errorText, stream.peerAddress()));
        return;
    }
    ProxiedStream clientStream(stream, client);
    HttpConnection connection(clientStream);
    HttpRequest request;
    if (!connection.readRequest(request, errorText, context.info.requestTimeoutMs)) {
        closeConnection();
        emit error(errorText);
        logInfoPlain(QStringLiteral("Error reading request: ") + clipped(errorText)
                     + QStringLiteral(" (from %1)").arg(clientStream.peerText()));
        return;
    }
    route(request, connection);
    closeConnection();
}

namespace {

using Handler = bool (FloatingLicenseServerThread::*)(const HttpRequest &, HttpConnection &, QString &);

// What the worker does with a handler's failure.
enum class OnFailure { RaiseError, RaiseErrorAndLog, Ignore };

struct Route {
    QLatin1String path;
    bool isPrefix;
    Handler handler;
    OnFailure onFailure;
};

} // namespace

void FloatingLicenseServerThread::route(const HttpRequest &request, HttpConnection &connection)
{
    // Paths are compared whole and case-sensitively; the method plays no part.
    static const Route routes[] = {
        {QLatin1String("/licenses/acquire"), false, &FloatingLicenseServerThread::handleAcquire, OnFailure::RaiseError},
        {QLatin1String("/"), false, &FloatingLicenseServerThread::serveStatusPage, OnFailure::RaiseErrorAndLog},
        {QLatin1String("/status.json"), false, &FloatingLicenseServerThread::serveStatusJson, OnFailure::RaiseErrorAndLog},
        {QLatin1String("/metrics"), false, &FloatingLicenseServerThread::serveMetrics, OnFailure::RaiseErrorAndLog},
        {QLatin1String("/usage.json"), true, &FloatingLicenseServerThread::serveUsage, OnFailure::RaiseErrorAndLog},
        {QLatin1String("/static/"), true, &FloatingLicenseServerThread::serveStaticFile, OnFailure::Ignore},
        {QLatin1String("/admin/"), true, &FloatingLicenseServerThread::serveAdmin, OnFailure::RaiseErrorAndLog},
    };
    QString errorText;
    for (const Route &route : routes) {
        if (route.isPrefix ? !request.path.startsWith(route.path) : request.path != route.path)
            continue;
        if ((this->*route.handler)(request, connection, errorText) || route.onFailure == OnFailure::Ignore)
            return;
        emit error(errorText);
        if (route.onFailure == OnFailure::RaiseErrorAndLog)
            logInfoPlain(QStringLiteral("Error processing %1 ").arg(clipped(request.path)) + errorText
                         + QStringLiteral(" (for %1)").arg(connection.stream().peerText()));
        return;
    }
    serveNotFound(request, connection);
}

// Everything else gets the not-found page of the static files.
void FloatingLicenseServerThread::serveNotFound(const HttpRequest &request, HttpConnection &connection)
{
    const HttpRequest notFound(QStringLiteral("GET"), QStringLiteral("/nonexistent/url"), QStringLiteral("1.0"),
                               HttpHeaders(), QByteArray());
    QString errorText;
    serveStaticFile(notFound, connection, errorText);
    logInfoPlain(QStringLiteral("Unknown url: ") + clipped(request.path));
}

bool FloatingLicenseServerThread::handleAcquire(const HttpRequest &request, HttpConnection &connection,
                                                QString &errorText)
{
    const LeaseResult result = LeaseSession(connection, context).run(request);
    errorText = result.text;
    return result.end == LeaseEnd::Denied;
}

bool FloatingLicenseServerThread::serveStatusPage(const HttpRequest &, HttpConnection &connection,
                                                  QString &errorText)
{
    return respondWithStatusPage(connection, collectStatusData(context), errorText);
}

bool FloatingLicenseServerThread::serveStatusJson(const HttpRequest &, HttpConnection &connection,
                                                  QString &errorText)
{
    return respondWithStatusJson(connection, collectStatusData(context), errorText);
}

bool FloatingLicenseServerThread::serveMetrics(const HttpRequest &, HttpConnection &connection, QString &errorText)
{
    return respondWithMetrics(connection, context, errorText);
}

// "/usage.json" with a query; any other path that merely starts so is unknown.
bool FloatingLicenseServerThread::serveUsage(const HttpRequest &request, HttpConnection &connection,
                                             QString &errorText)
{
    if (request.path.size() > 11 && request.path.at(11) != QLatin1Char('?')) {
        serveNotFound(request, connection);
        return true;
    }
    return respondWithUsage(request, connection, context.journal ? context.journal->path() : QString(), errorText);
}

// Without a token file the admin API does not exist: its paths are unknown.
bool FloatingLicenseServerThread::serveAdmin(const HttpRequest &request, HttpConnection &connection,
                                             QString &errorText)
{
    if (!context.admin) {
        serveNotFound(request, connection);
        return true;
    }
    return respondToAdmin(request, connection, context, errorText);
}

bool FloatingLicenseServerThread::serveStaticFile(const HttpRequest &request, HttpConnection &connection,
                                                  QString &errorText)
{
    return respondWithStaticFile(request, connection, errorText);
}

} // namespace LicenseServer
