#pragma once

#include "server/LeaseLoops.h"

#include <QObject>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace LicenseServer {

class ConnectionAcceptor;
class ConnectionWorker;
struct ConnectionParts;

// The worker threads that serve connections, one connection at a time each.
// A worker between connections accepts the next one itself; the worker that
// takes a connection while no other is accepting starts one more, so that
// there is always a thread in accept(). A worker idle for its time-out ends,
// unless it is the last one accepting. Held leases leave their workers for
// the lease loops.
class ConnectionWorkers : public QObject {
    Q_OBJECT
public:
    ConnectionWorkers(const ConnectionParts &parts, ConnectionAcceptor &acceptor, QObject *parent = nullptr);
    ~ConnectionWorkers() override;

    // Starts the lease loops and the first worker; false, with the reason,
    // when a thread could not be started.
    bool start(QString &errorText);
    LeaseLoops &loops() { return m_loops; }
    // Called by a worker between connections: blocks until it has the next
    // connection (true) or is to end (false).
    bool nextConnection(qintptr &socketDescriptor);
    // How long stop() lets connections finish what they write.
    static constexpr int stopGraceMs = 1000;

    // Stops accepting, ends every connection and waits for every worker.
    void stop();

private:
    bool startWorker();
    void reap(ConnectionWorker *worker);

    const ConnectionParts &m_parts;
    ConnectionAcceptor &m_acceptor;
    LeaseLoops m_loops;
    // Workers blocked in accept() now.
    std::atomic<int> m_accepting{0};

    // Workers are started on worker threads and deleted on this object's.
    std::mutex m_mutex;
    std::unordered_set<ConnectionWorker *> m_workers;
    bool m_stopping = false;
};

} // namespace LicenseServer
