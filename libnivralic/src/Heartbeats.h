// The one thread of the process that keeps every lease: sends each its
// heartbeats, reads the server's answers, resumes a lease whose connection
// broke (on the next server of the list when its own does not answer), gives
// seats back when asked, and tells the leases' callbacks. It runs while there
// are leases. Sockets are waited on all at once, and heartbeats that fall due
// close together go out in one pass, so a wake-up costs what is due.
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
    // New leases and release requests from other threads.
    bool takeWork(std::vector<std::shared_ptr<LeaseState>> &releasing);
    void serveReady(LeaseState &lease, const Poller::Ready &ready, int64_t now);
    // Tells the poller what to wait for on the lease's connection.
    void watch(LeaseState &lease);
    // What falls due: heartbeats, answers overdue, releases unanswered,
    // resumes; returns when the next pass is due.
    int64_t timerPass(int64_t now);
    // The next pass comes by atMs at the latest.
    void passBy(int64_t atMs);
    void readAnswers(LeaseState &lease, int64_t now);
    void beat(LeaseState &lease, int64_t now);
    // A heartbeat's answer overdue: read what came; none means lost.
    void checkAnswered(LeaseState &lease, int64_t now);
    void send(LeaseState &lease, const std::string &bytes, int64_t now);
    void startRelease(LeaseState &lease, int64_t now);
    void connectionLost(LeaseState &lease, int code, const std::string &message, int64_t now);
    void resume(LeaseState &lease, int64_t now);
    void attach(LeaseState &lease, std::unique_ptr<Connection> connection);
    void detach(LeaseState &lease);
    // The seat is gone: the callback hears it, then the lease leaves.
    void end(LeaseState &lease, nivralic_event event, int code, const std::string &message);
    void finish(LeaseState &lease);
    void tell(LeaseState &lease, nivralic_event event, int code, const std::string &message);
    bool releaseRequested(const LeaseState &lease);

    std::mutex m_mutex;
    std::condition_variable m_left;
    // Every lease this thread keeps, and what other threads handed it since
    // it last looked.
    std::vector<std::shared_ptr<LeaseState>> m_leases;
    std::vector<std::shared_ptr<LeaseState>> m_arrived;
    std::vector<std::shared_ptr<LeaseState>> m_releasing;
    Wakeup m_wakeup;
    std::thread m_thread;
    std::thread::id m_threadId;
    bool m_running = false;
    // Counted under m_mutex: a release waits for the thread it started.
    uint64_t m_threadsStarted = 0;
    uint64_t m_threadsEnded = 0;

    // The heartbeat thread's own.
    std::unique_ptr<Poller> m_poller;
    int64_t m_nextPass = 0;
    std::vector<std::shared_ptr<LeaseState>> m_serving;
    // Leases that left during this wake-up, kept until it is over: the
    // poller may still name them.
    std::vector<std::shared_ptr<LeaseState>> m_retired;
};

} // namespace nivralic
