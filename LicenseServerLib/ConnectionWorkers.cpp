#include "ConnectionWorkers.h"

#include "FloatingLicenseServerThread.h"

#include <QDebug>

#include <unistd.h>

namespace LicenseServer {

ConnectionWorkers::ConnectionWorkers(ServerContext &context, QObject *parent) : QObject(parent), m_context(context) {}

ConnectionWorkers::~ConnectionWorkers()
{
    stop();
}

bool ConnectionWorkers::serve(qintptr socketDescriptor)
{
    return m_waiting.offer(socketDescriptor) || startWorker(socketDescriptor);
}

bool ConnectionWorkers::startWorker(qintptr socketDescriptor)
{
    auto *worker = new FloatingLicenseServerThread(socketDescriptor, m_context, m_waiting, this);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
    if (!worker->isRunning() && !worker->isFinished()) {
        // The system's thread limit: drop this connection, keep serving the rest.
        qCritical() << "Cannot start a thread for a new connection, closing it";
        ::close(static_cast<int>(socketDescriptor));
        delete worker;
        return false;
    }
    return true;
}

void ConnectionWorkers::stop()
{
    const auto workers = findChildren<FloatingLicenseServerThread *>(QString(), Qt::FindDirectChildrenOnly);
    m_waiting.close();
    // Each worker is deleted here, before its end could queue a deletion:
    // with thousands of workers, queued deletions cost a search of the
    // event queue each when the server goes.
    for (FloatingLicenseServerThread *worker : workers) {
        disconnect(worker, &QThread::finished, nullptr, nullptr);
        worker->abortConnection();
    }
    for (FloatingLicenseServerThread *worker : workers) {
        worker->waitUntilFinished();
        delete worker;
    }
}

} // namespace LicenseServer
