#pragma once

#include <mutex>

namespace LicenseServer {

// Whether a line about a refused request may be logged now: at most a few a
// minute, so that a flood of bad requests cannot flood the log. Thread-safe.
class LogThrottle {
public:
    static constexpr int linesPerMinute = 10;

    // suppressed tells how many were not logged since the last one that was.
    bool mayLog(int &suppressed);

private:
    std::mutex m_mutex;
    long long m_windowStartMs = 0;
    int m_loggedInWindow = 0;
    int m_suppressed = 0;
};

} // namespace LicenseServer
