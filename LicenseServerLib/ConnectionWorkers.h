#pragma once

#include "ConnectionQueue.h"

#include <QObject>

namespace LicenseServer {

struct ServerContext;

// The worker threads that serve connections, one connection at a time each:
// a connection goes to a worker waiting between connections, else to a new
// one.
class ConnectionWorkers : public QObject {
    Q_OBJECT
public:
    explicit ConnectionWorkers(ServerContext &context, QObject *parent = nullptr);
    ~ConnectionWorkers() override;

    // False when no thread could be started: the connection is then closed.
    bool serve(qintptr socketDescriptor);
    // Ends every connection and waits for every worker.
    void stop();

private:
    bool startWorker(qintptr socketDescriptor);

    ServerContext &m_context;
    // Workers whose connection has ended wait here for the next one.
    ConnectionQueue m_waiting;
};

} // namespace LicenseServer
