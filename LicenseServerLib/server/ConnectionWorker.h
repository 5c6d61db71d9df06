#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

namespace LicenseServer {

class ConnectionWorkers;
class Routes;
struct ServedConnection;
class ServerMetrics;
class TlsContext;

// What every worker serves its connections with.
struct ConnectionParts {
    const Routes &routes;
    ServerMetrics &metrics;
    // Connections handed to a worker and not yet closed, and of them those
    // not handed on to the lease loops.
    std::atomic<int> &openConnections;
    std::atomic<int> &connectionsOnThreads;
    // The PROXY header, the TLS handshake and the first request come within it.
    int requestTimeoutMs = 0;
    // Peers whose connections start with a PROXY protocol header.
    QList<QPair<QHostAddress, int>> trustedProxies = {};
    // The listener's TLS; null when the port speaks plain HTTP.
    const TlsContext *tls = nullptr;
    // Held leases whose clients hear why the server ends them; null: none.
    const std::atomic<int> *leasesToTell = nullptr;
};

// Serves one connection at a time on a thread of its own, with blocking
// socket calls: reads one request and hands it to the route table. A
// connection the route leaves a tenant (a held lease) goes to the workers'
// lease loops instead of being closed. Between
// connections the thread accepts the next one itself, so that a busy server
// does not create a thread per connection.
class ConnectionWorker : public QThread {
    Q_OBJECT
public:
    // The deepest path, a JSON body at the parser's nesting limit, needs
    // more than 256 KiB and well under this, AddressSanitizer included;
    // ThreadSanitizer's frames need several times more. The default of 8 MiB would cost each thread
    // creation dear in mappings and page faults.
#ifdef NIVRA_THREAD_SANITIZER
    static constexpr uint stackSizeBytes = 4 * 1024 * 1024;
#else
    static constexpr uint stackSizeBytes = 512 * 1024;
#endif
    // A worker without a connection ends after this long, unless it is the
    // last one accepting.
    static constexpr int idleTimeoutMs = 10000;

    // Serves whatever connections the workers' accepting gives it.
    ConnectionWorker(const ConnectionParts &parts, ConnectionWorkers &workers);
    ~ConnectionWorker() override;

    // Callable from any thread: the connection is no longer read, as if its
    // peer had closed, so that a blocking read in run() returns at once and
    // what is being answered still goes out; any connection the worker takes
    // after this is shut down at once.
    void endReading();
    // The same, and a blocking write returns at once too.
    void abortConnection();
    // Blocks until run() has returned.
    void waitUntilFinished();

protected:
    void run() override;

private:
    void serveConnection();
    void adoptConnection(qintptr descriptor);
    void handOver(std::unique_ptr<ServedConnection> connection);
    void closeConnection();
    void shutDown(int how);

    qintptr socketDescriptor = -1;
    const ConnectionParts &parts;
    ConnectionWorkers &workers;

    // Guards the descriptor against being shut down after run() closed it,
    // when its number may already belong to another connection.
    std::mutex descriptorMutex;
    bool descriptorOpen = false;
    bool aborted = false;
};

} // namespace LicenseServer
