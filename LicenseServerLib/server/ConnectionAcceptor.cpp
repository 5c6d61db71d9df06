#include "server/ConnectionAcceptor.h"

#include "base/Logging.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace LicenseServer {

namespace {

// Errors of the one connection being accepted, not of the listener: the next
// accept() may well succeed.
bool connectionError(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

ConnectionAcceptor::ConnectionAcceptor(int listenDescriptor, int ceiling, int threadCeiling, Counters counters,
                                       int idleTimeoutMs, int logIntervalMs, int pauseMs)
    : m_listenDescriptor(listenDescriptor), m_ceiling(ceiling), m_threadCeiling(threadCeiling),
      m_open(counters.open), m_onThreads(counters.onThreads), m_refused(counters.refused), m_pauseMs(pauseMs)
{
    const int flags = ::fcntl(listenDescriptor, F_GETFL);
    ::fcntl(listenDescriptor, F_SETFL, flags & ~O_NONBLOCK);
    const timeval idle = {idleTimeoutMs / 1000, (idleTimeoutMs % 1000) * 1000};
    ::setsockopt(listenDescriptor, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    // A connection is handed over once its first bytes are in, so that its
    // worker reads at once instead of waking twice; one that stays silent
    // is handed over after this long all the same, and then times out as
    // any request does.
    ::setsockopt(listenDescriptor, IPPROTO_TCP, TCP_DEFER_ACCEPT, &silentHandOverSeconds, sizeof silentHandOverSeconds);
    m_logTimer.setInterval(logIntervalMs);
    connect(&m_logTimer, &QTimer::timeout, this, &ConnectionAcceptor::logInterval);
}

ConnectionAcceptor::Outcome ConnectionAcceptor::accept(qintptr &descriptor)
{
    while (!m_stopped) {
        const int accepted = ::accept4(m_listenDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            if (m_stopped) {
                ::close(accepted);
                break;
            }
            if (admit(accepted)) {
                descriptor = accepted;
                return Outcome::Connection;
            }
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return Outcome::TimedOut;
        if (!connectionError(error) && !m_stopped)
            pauseAfter(error);
    }
    return Outcome::Stopped;
}

void ConnectionAcceptor::stop()
{
    {
        const std::lock_guard<std::mutex> locker(m_pauseMutex);
        m_stopped = true;
    }
    ::shutdown(m_listenDescriptor, SHUT_RDWR);
    m_wake.notify_all();
}

bool ConnectionAcceptor::admit(int descriptor)
{
    if (++m_open > m_ceiling) {
        refuse(descriptor, m_ceiling);
        return false;
    }
    if (++m_onThreads > m_threadCeiling) {
        --m_onThreads;
        refuse(descriptor, m_threadCeiling);
        return false;
    }
    return true;
}

void ConnectionAcceptor::refuse(int descriptor, int limit)
{
    --m_open;
    ::close(descriptor);
    ++m_refused;
    note(1, limit, 0);
}

void ConnectionAcceptor::pauseAfter(int error)
{
    note(0, 0, error);
    std::unique_lock<std::mutex> locker(m_pauseMutex);
    m_wake.wait_for(locker, std::chrono::milliseconds(m_pauseMs), [this] { return m_stopped.load(); });
}

// The first event after a quiet interval is logged at once; what follows
// waits for the interval's end.
void ConnectionAcceptor::note(int refusals, int limit, int acceptError)
{
    Unlogged lines;
    {
        const std::lock_guard<std::mutex> locker(m_logMutex);
        m_unlogged.refusals += refusals;
        if (refusals > 0)
            m_unlogged.limit = limit;
        if (acceptError != 0) {
            ++m_unlogged.acceptErrors;
            m_unlogged.errorText = QString::fromLocal8Bit(std::strerror(acceptError));
        }
        if (m_logWindowOpen)
            return;
        m_logWindowOpen = true;
        lines = takeUnlogged();
    }
    writeLines(lines);
    QMetaObject::invokeMethod(&m_logTimer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
}

// At each interval's end: what came meanwhile, or the end of the window.
void ConnectionAcceptor::logInterval()
{
    Unlogged lines;
    {
        const std::lock_guard<std::mutex> locker(m_logMutex);
        if (m_unlogged.refusals == 0 && m_unlogged.acceptErrors == 0) {
            m_logWindowOpen = false;
            m_logTimer.stop();
            return;
        }
        lines = takeUnlogged();
    }
    writeLines(lines);
}

// Under m_logMutex; the last error's text stays for the next line.
ConnectionAcceptor::Unlogged ConnectionAcceptor::takeUnlogged()
{
    const Unlogged taken = m_unlogged;
    m_unlogged.refusals = 0;
    m_unlogged.acceptErrors = 0;
    return taken;
}

void ConnectionAcceptor::writeLines(const Unlogged &lines)
{
    if (lines.refusals > 0) {
        logInfoPlain(
            QStringLiteral("Connection limit of %1 reached: refused %2 connections").arg(lines.limit).arg(lines.refusals));
    }
    if (lines.acceptErrors > 0) {
        logInfoPlain(QStringLiteral("Cannot accept connections (%1): paused %2 times for %3 ms")
                         .arg(lines.errorText)
                         .arg(lines.acceptErrors)
                         .arg(m_pauseMs));
    }
}

} // namespace LicenseServer
