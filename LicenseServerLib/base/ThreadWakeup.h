#pragma once

#include "base/Wakeup.h"

#include <atomic>
#include <pthread.h>
#include <signal.h>

namespace LicenseServer {

// Lets a thread that blocks in poll on its connection be woken by another
// thread without a descriptor of its own: the waker sends the thread a
// signal that stays blocked outside the wait, so a ring just before the wait
// is not lost. A thousand waiting connections cost no descriptor and no CPU.
class ThreadWakeup : public Wakeup {
public:
    enum class WaitEnd { Readable, Rung, TimedOut };

    // On the thread that will wait.
    ThreadWakeup();
    ~ThreadWakeup();
    ThreadWakeup(const ThreadWakeup &) = delete;
    ThreadWakeup &operator=(const ThreadWakeup &) = delete;

    // From any thread while this object lives.
    void ring() override;
    // Waits up to msecs for descriptor to be readable or hung up (no
    // descriptor when negative), or for a ring since the last wait.
    WaitEnd wait(int descriptor, int msecs);

private:
    const pthread_t m_thread;
    sigset_t m_previousMask;
    std::atomic<bool> m_rung{false};
};

} // namespace LicenseServer
