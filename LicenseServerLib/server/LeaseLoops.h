#pragma once

#include "server/ServedConnection.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

class QString;

namespace LicenseServer {

class TenantLoop;

// Where connections with a tenant (held leases, clients waiting in line)
// live once their request was taken: a few epoll loops, one per core,
// watch them and call their tenants, so that neither costs a thread. What a
// tenant does that may block (a seat taken from etcd, a last answer to a
// client slow to read it, the end) runs on helper threads, never on a
// loop. After its end the connection is closed and counted out of
// openConnections.
class LeaseLoops {
public:
    // Helpers kept from the start; while every one is busy (etcd's round
    // trips, clients slow to read their last answers) another starts, up to
    // the most, and stays.
    static constexpr int initialHelpers = 4;
    static constexpr int mostHelpers = 64;
    // A loop per core.
    static int loopCount();
    // The most threads the loops and their helpers take.
    static int threadCount() { return loopCount() + mostHelpers; }

    explicit LeaseLoops(std::atomic<int> &openConnections);
    ~LeaseLoops();

    // False, with the reason, when a thread could not be started.
    bool start(QString &errorText);
    // Takes a connection whose tenant goes on using it.
    void adopt(std::unique_ptr<ServedConnection> connection);

    // For a stop: every connection stops being read, as if its peer had
    // closed (what is written still goes out), or is cut off whole.
    void endReading();
    void abortConnections();
    // Waits until every connection is closed, at most until the deadline
    // (steady milliseconds; negative: no limit); true when none is left.
    bool waitUntilEmpty(qint64 deadlineMs);
    // Ends every connection, waits for them, and ends the threads.
    void stop();

    // Called by a loop: the tenant's work() for workFor, after which it goes
    // back to that loop, or its end (finish, then the close), on a helper.
    void offLoop(std::unique_ptr<ServedConnection> connection, TenantLoop *workFor);

private:
    struct Job {
        std::unique_ptr<ServedConnection> connection;
        TenantLoop *workFor = nullptr; // null: the end
    };
    void shutDownAll(int how);
    void runHelper();
    void endOffLoop(std::unique_ptr<ServedConnection> connection);
    // Under m_helperMutex; false when no thread could be started.
    bool startHelper();
    void close(std::unique_ptr<ServedConnection> connection);

    std::atomic<int> &m_openConnections;
    std::vector<std::unique_ptr<TenantLoop>> m_loops;
    std::atomic<unsigned> m_nextLoop{0};

    // Every adopted connection not yet closed, by descriptor, to shut down on
    // a stop; with how new ones are shut down once a stop began (-1: not).
    std::mutex m_openMutex;
    std::condition_variable m_allClosed;
    std::unordered_set<int> m_open;
    int m_shutDownHow = -1;

    std::mutex m_helperMutex;
    std::condition_variable m_jobsWaiting;
    std::deque<Job> m_jobs;
    bool m_helpersQuit = false;
    int m_idleHelpers = 0;
    std::vector<std::thread> m_helpers;
};

} // namespace LicenseServer
