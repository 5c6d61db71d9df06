/*
 * Waits an interval, then runs the step, so the first run comes after a wait, not at construction.
 */
#include "base/BackgroundLoop.h"

#include <chrono>

namespace LicenseServer {

BackgroundLoop::BackgroundLoop(int intervalMs, std::function<void()> step)
    : m_intervalMs(intervalMs), m_step(std::move(step)), m_thread([this] { run(); })
{
}

BackgroundLoop::~BackgroundLoop()
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void BackgroundLoop::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, std::chrono::milliseconds(m_intervalMs));
        if (m_stopping)
            break;
        // Unlocked during the step, so that the destructor can set m_stopping meanwhile; its join
        // then waits for the step.
        lock.unlock();
        m_step();
        lock.lock();
    }
}

} // namespace LicenseServer
