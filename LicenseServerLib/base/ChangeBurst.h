#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <functional>

namespace LicenseServer {

// Runs an action once per burst of changes, delayMs after the burst
// settles; a burst that never settles still runs it every maxDeferralMs.
// The timer belongs to this object, so a pending run never outlives it.
class ChangeBurst {
public:
    ChangeBurst(int delayMs, int maxDeferralMs, std::function<void()> action)
        : m_delayMs(delayMs), m_maxDeferralMs(maxDeferralMs)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, std::move(action));
    }

    // One more change of the burst.
    void changed()
    {
        if (!m_timer.isActive())
            m_burstStart.start();
        if (!m_timer.isActive() || m_burstStart.elapsed() < m_maxDeferralMs)
            m_timer.start(m_delayMs);
    }

private:
    const int m_delayMs;
    const int m_maxDeferralMs;
    QTimer m_timer;
    QElapsedTimer m_burstStart;
};

} // namespace LicenseServer
