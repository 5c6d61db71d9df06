/*
 * Makes a poll on a descriptor interruptible by another thread. ring sets a flag and signals the
 * thread that built the object; wait consumes the flag, while the signal merely breaks off the
 * poll. The constructor blocks the signal and the destructor restores the old mask, so both belong
 * on the waiting thread.
 */
#include "base/ThreadWakeup.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <poll.h>

namespace LicenseServer {

namespace {

int wakeSignal()
{
    return SIGRTMIN + 2;
}

// The signal only ends the poll; without SA_RESTART the poll returns EINTR.
void installHandler()
{
    static std::once_flag installed;
    // A signal's handler is shared by the whole process, so one installation serves every object.
    std::call_once(installed, [] {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(wakeSignal(), &action, nullptr);
    });
}

long long monotonicMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

ThreadWakeup::ThreadWakeup() : m_thread(::pthread_self())
{
    installHandler();
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, wakeSignal());
    ::pthread_sigmask(SIG_BLOCK, &blocked, &m_previousMask);
}

ThreadWakeup::~ThreadWakeup()
{
    // A ring still pending is delivered here, to a handler that does nothing.
    ::pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
}

void ThreadWakeup::ring()
{
    // The flag goes first: a thread woken before it was set would find nothing and poll again.
    m_rung = true;
    ::pthread_kill(m_thread, wakeSignal());
}

ThreadWakeup::WaitEnd ThreadWakeup::wait(int descriptor, int msecs)
{
    // ppoll puts this mask in place atomically, so a signal sent between the flag's check and the
    // call is still pending and ends the poll at once.
    sigset_t waitMask = m_previousMask;
    sigdelset(&waitMask, wakeSignal());
    // A fixed end, so that interrupted polls do not lengthen the wait.
    const long long deadline = monotonicMs() + msecs;
    while (true) {
        // Clearing the flag while reading it makes several rings before a wait count as one.
        if (m_rung.exchange(false))
            return WaitEnd::Rung;
        const long long remaining = deadline - monotonicMs();
        if (remaining <= 0)
            return WaitEnd::TimedOut;
        struct pollfd entry = {descriptor, POLLIN, 0};
        // 1500 ms become 1 s and 500000000 ns.
        const timespec timeout = {static_cast<time_t>(remaining / 1000), static_cast<long>(remaining % 1000) * 1000000};
        const int result = ::ppoll(&entry, descriptor < 0 ? 0 : 1, &timeout, &waitMask);
        if (result > 0)
            return WaitEnd::Readable;
        if (result < 0 && errno != EINTR)
            return WaitEnd::Readable; // the descriptor is unusable: let the reader find out
    }
}

} // namespace LicenseServer
