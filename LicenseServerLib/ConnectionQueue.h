#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace LicenseServer {

// Hands accepted connections to worker threads that wait between
// connections. The listener offers each connection here first and starts a
// new worker only when no waiting worker is left to take it.
class ConnectionQueue {
public:
    // True when a waiting worker will take the connection.
    bool offer(qintptr socketDescriptor);
    // A worker between connections: waits up to timeoutMs for the next one.
    // False when none came in time or the queue is closed: the worker ends.
    bool take(qintptr &socketDescriptor, int timeoutMs);
    // Wakes every waiting worker to end and closes the connections that no
    // worker has taken yet.
    void close();

private:
    std::mutex mutex;
    std::condition_variable available;
    std::deque<qintptr> pending;
    size_t waiting = 0;
    bool closed = false;
};

} // namespace LicenseServer
