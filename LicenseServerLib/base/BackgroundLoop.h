#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace LicenseServer {

// Runs a step on a thread of its own once per interval until destroyed: the
// destructor stops the loop, wakes it and joins it, so no step runs after it.
class BackgroundLoop {
public:
    BackgroundLoop(int intervalMs, std::function<void()> step);
    ~BackgroundLoop();
    BackgroundLoop(const BackgroundLoop &) = delete;
    BackgroundLoop &operator=(const BackgroundLoop &) = delete;

private:
    void run();

    const int m_intervalMs;
    const std::function<void()> m_step;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace LicenseServer
