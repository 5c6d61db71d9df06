/*
 * Counts lines in one-minute windows under a mutex; a refused call only raises m_suppressed, which
 * the next call let through hands out and resets to zero.
 */
#include "base/LogThrottle.h"

#include <QDateTime>

namespace LicenseServer {

bool LogThrottle::mayLog(int &suppressed)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - m_windowStartMs >= 60000) {
        m_windowStartMs = now;
        m_loggedInWindow = 0;
    }
    if (m_loggedInWindow >= linesPerMinute) {
        ++m_suppressed;
        return false;
    }
    ++m_loggedInWindow;
    suppressed = m_suppressed;
    m_suppressed = 0;
    return true;
}

} // namespace LicenseServer
