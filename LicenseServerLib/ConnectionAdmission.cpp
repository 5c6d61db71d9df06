/*
 * Keeps the number of open connections under a ceiling and turns refusals and accept errors into
 * rate-limited log lines. Both kinds of event raise a counter and log at once if the timer is
 * idle; otherwise the next tick reports the sum. The open count is shared with the workers, which
 * lower it when they close a connection, so this class only raises it.
 */
#include "ConnectionAdmission.h"

#include "Logging.h"

#include <QTcpServer>

#include <unistd.h>

namespace LicenseServer {

ConnectionAdmission::ConnectionAdmission(QTcpServer &listener, int ceiling, std::atomic<int> &openConnections,
                                         std::atomic<qint64> &refused, int logIntervalMs, int pauseMs)
    : m_listener(listener), m_ceiling(ceiling), m_open(openConnections), m_refused(refused), m_pauseMs(pauseMs)
{
    m_logTimer.setInterval(logIntervalMs);
    connect(&m_logTimer, &QTimer::timeout, this, &ConnectionAdmission::logEvents);
}

bool ConnectionAdmission::admit(qintptr descriptor)
{
    // Test and increment are two steps. A worker's decrement in between does no harm, but two
    // concurrent calls could both pass at one below the ceiling, so calls must come from one
    // thread.
    if (m_open < m_ceiling) {
        ++m_open;
        return true;
    }
    ::close(static_cast<int>(descriptor));
    ++m_refused;
    ++m_refusedSinceLog;
    if (!m_logTimer.isActive())
        logEvents();
    return false;
}

void ConnectionAdmission::acceptFailed()
{
    ++m_acceptErrorsSinceLog;
    m_listener.pauseAccepting();
    // With the listener as context object, the pending resume is dropped if the listener is
    // destroyed first.
    QTimer::singleShot(m_pauseMs, &m_listener, &QTcpServer::resumeAccepting);
    if (!m_logTimer.isActive())
        logEvents();
}

// What happened since the last line; the timer runs while there is news.
void ConnectionAdmission::logEvents()
{
    // A quiet interval stops the timer, so the next event is logged at once. With the default
    // interval, a refusal at 0 s is logged immediately, 40 more are summed up at 60 s, and a quiet
    // minute ends the series at 120 s.
    if (m_refusedSinceLog == 0 && m_acceptErrorsSinceLog == 0) {
        m_logTimer.stop();
        return;
    }
    if (m_refusedSinceLog > 0) {
        logInfoPlain(QStringLiteral("Connection limit of %1 reached: refused %2 connections")
                         .arg(m_ceiling)
                         .arg(m_refusedSinceLog));
    }
    if (m_acceptErrorsSinceLog > 0) {
        logInfoPlain(QStringLiteral("Cannot accept connections (%1): paused %2 times for %3 ms")
                         .arg(m_listener.errorString())
                         .arg(m_acceptErrorsSinceLog)
                         .arg(m_pauseMs));
    }
    m_refusedSinceLog = 0;
    m_acceptErrorsSinceLog = 0;
    m_logTimer.start();
}

} // namespace LicenseServer
