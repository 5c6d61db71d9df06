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

// Where connections with a tenant (held leases) live once their request was
// answered: a few epoll loops, one per eight cores, watch them and call
// their tenants, so that a held lease costs no thread. A tenant's end
// (finish) may block, on etcd or a client slow to read its last answer, and
// runs on a pool of ender threads, never on a loop. The connection is closed
// after it and counted out of openConnections.
class LeaseLoops {
public:
    // Enough enders that a few clients slow to read their last answers, or
    // a slow etcd, do not hold up the other ends.
    static constexpr int enderCount = 4;
    // A loop per eight cores, at least one.
    static int loopCount();
    // The threads the loops and their enders take, whatever the load.
    static int threadCount() { return loopCount() + enderCount; }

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

    // Called by a loop: the tenant's end, then the close, on an ender.
    void end(std::unique_ptr<ServedConnection> connection);

private:
    void shutDownAll(int how);
    void runEnder();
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

    std::mutex m_endMutex;
    std::condition_variable m_endsWaiting;
    std::deque<std::unique_ptr<ServedConnection>> m_ends;
    bool m_endersQuit = false;
    std::vector<std::thread> m_enders;
};

} // namespace LicenseServer
