#include "server/ConnectionWorkers.h"

#include "base/SteadyClock.h"
#include "server/ConnectionAcceptor.h"
#include "server/ConnectionWorker.h"

#include <QDebug>
#include <QDeadlineTimer>

#include <unistd.h>

namespace LicenseServer {

ConnectionWorkers::ConnectionWorkers(const ConnectionParts &parts, ConnectionAcceptor &acceptor, QObject *parent)
    : QObject(parent), m_parts(parts), m_acceptor(acceptor), m_loops(parts.openConnections)
{
}

ConnectionWorkers::~ConnectionWorkers()
{
    stop();
}

bool ConnectionWorkers::start(QString &errorText)
{
    if (!m_loops.start(errorText))
        return false;
    if (startWorker())
        return true;
    errorText = QStringLiteral("Cannot start a thread to accept connections");
    return false;
}

bool ConnectionWorkers::nextConnection(qintptr &socketDescriptor)
{
    for (;;) {
        ++m_accepting;
        const ConnectionAcceptor::Outcome outcome = m_acceptor.accept(socketDescriptor);
        const int othersAccepting = --m_accepting;
        switch (outcome) {
        case ConnectionAcceptor::Outcome::Connection:
            if (othersAccepting > 0 || startWorker())
                return true;
            // Serving this one would leave nobody accepting until it ends.
            ::close(static_cast<int>(socketDescriptor));
            --m_parts.openConnections;
            --m_parts.connectionsOnThreads;
            break;
        case ConnectionAcceptor::Outcome::TimedOut:
            if (othersAccepting > 0)
                return false;
            break;
        case ConnectionAcceptor::Outcome::Stopped:
            return false;
        }
    }
}

bool ConnectionWorkers::startWorker()
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    if (m_stopping)
        return false;
    auto *worker = new ConnectionWorker(m_parts, *this);
    worker->moveToThread(thread());
    connect(worker, &QThread::finished, this, [this, worker] { reap(worker); });
    worker->start(QThread::InheritPriority);
    if (!worker->isRunning() && !worker->isFinished()) {
        // The system's thread limit: keep serving with the workers there are.
        qCritical() << "Cannot start a thread for a new connection, closing it";
        delete worker;
        return false;
    }
    m_workers.insert(worker);
    return true;
}

// A worker that ended on its own; one that stop() took is gone already.
void ConnectionWorkers::reap(ConnectionWorker *worker)
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        if (m_workers.erase(worker) == 0)
            return;
    }
    delete worker;
}

void ConnectionWorkers::stop()
{
    std::unordered_set<ConnectionWorker *> workers;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_stopping = true;
        workers.swap(m_workers);
    }
    m_acceptor.stop();
    // With leases whose clients are told why they end, reading ends first,
    // so that those last answers go out; whatever still writes after the
    // grace is cut off. Otherwise every connection is cut at once.
    if (m_parts.leasesToTell && *m_parts.leasesToTell > 0) {
        for (ConnectionWorker *worker : workers)
            worker->endReading();
        m_loops.endReading();
        const QDeadlineTimer grace(stopGraceMs);
        for (ConnectionWorker *worker : workers) {
            if (!worker->wait(grace))
                worker->abortConnection();
        }
        m_loops.waitUntilEmpty(steadyNowMs() + grace.remainingTime());
    }
    for (ConnectionWorker *worker : workers)
        worker->abortConnection();
    m_loops.abortConnections();
    for (ConnectionWorker *worker : workers) {
        worker->waitUntilFinished();
        delete worker;
    }
    // No worker hands a lease over any more.
    m_loops.stop();
}

} // namespace LicenseServer
