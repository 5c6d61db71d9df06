// The one thread of the process that keeps every lease: sends each its
// heartbeats, reads the server's answers, resumes a lease whose connection
// broke (on the next server of the list when its own does not answer), gives
// seats back when asked, and tells the leases' callbacks. It runs while there
// are leases, and waits on all their sockets at once.
#pragma once

#include "Lease.h"
#include "Platform.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nivralic {

class Heartbeats {
public:
    static Heartbeats &instance();

    // Takes a granted lease with its connection.
    void add(const std::shared_ptr<LeaseState> &lease);
    // Gives the seat back, waiting until it is; NIVRALIC_OK, or the code that
    // ended the lease before.
    int release(const std::shared_ptr<LeaseState> &lease);

private:
    Heartbeats() = default;
    void run();
    void serve(const std::shared_ptr<LeaseState> &lease, const PollEntry *entry, int64_t now);
    void readAnswers(const std::shared_ptr<LeaseState> &lease, int64_t now);
    void beat(LeaseState &lease, int64_t now);
    void connectionLost(const std::shared_ptr<LeaseState> &lease, int code, const std::string &message, int64_t now);
    void resume(const std::shared_ptr<LeaseState> &lease, int64_t now);
    // The seat is gone: the callback hears it, then the lease leaves.
    void end(const std::shared_ptr<LeaseState> &lease, nivralic_event event, int code, const std::string &message);
    void finish(const std::shared_ptr<LeaseState> &lease);
    void tell(LeaseState &lease, nivralic_event event, int code, const std::string &message);
    bool releaseRequested(const LeaseState &lease);
    int64_t nextDeadline(const std::vector<std::shared_ptr<LeaseState>> &leases) const;

    std::mutex m_mutex;
    std::condition_variable m_left;
    std::vector<std::shared_ptr<LeaseState>> m_leases;
    Wakeup m_wakeup;
    std::thread m_thread;
    std::thread::id m_threadId;
    bool m_running = false;
};

} // namespace nivralic
