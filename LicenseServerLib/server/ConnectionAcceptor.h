#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace LicenseServer {

// Takes connections from the listening socket on the threads that will serve
// them, so that a connection goes from the kernel to its worker without a
// hand-off. Each idle worker blocks in accept(); the kernel wakes one of them
// per connection.
//
// At most the ceiling are open at once, and at most the thread ceiling of
// them on threads (the rest are held leases and waiting clients, which the
// lease loops watch): a connection beyond either is closed at once, which
// the client sees as any failed connection, and counted.
// After an accept error (out of descriptors or memory) the thread that met it
// pauses a while instead of spinning on the same error. Refusals and accept
// errors are logged at once, then at most once per interval with what came
// meanwhile. Thread-safe; the object itself lives on the thread that logs the
// intervals.
class ConnectionAcceptor : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultLogIntervalMs = 60000;
    static constexpr int defaultPauseMs = 1000;
    // A connection that sends nothing reaches accept() after this long.
    static constexpr int silentHandOverSeconds = 1;

    enum class Outcome { Connection, TimedOut, Stopped };

    // The connections open now and, of them, those on threads; one admitted
    // counts in both from here, on threads until the loops take it, open
    // until it is closed. refused counts refusals.
    struct Counters {
        std::atomic<int> &open;
        std::atomic<int> &onThreads;
        std::atomic<qint64> &refused;
    };

    // Takes the listening socket over: makes it blocking, with idleTimeoutMs
    // as the longest wait in accept().
    ConnectionAcceptor(int listenDescriptor, int ceiling, int threadCeiling, Counters counters, int idleTimeoutMs,
                       int logIntervalMs = defaultLogIntervalMs, int pauseMs = defaultPauseMs);

    // Blocks until a connection is admitted, the idle time-out passed or the
    // acceptor stopped.
    Outcome accept(qintptr &descriptor);
    // Shuts the listening socket down, which wakes every thread in accept()
    // and refuses new connections; the descriptor itself stays open for its
    // owner to close once no thread can use it any more.
    void stop();

private:
    bool admit(int descriptor);
    void refuse(int descriptor, int limit);
    void pauseAfter(int error);
    // Refusals and accept errors not logged yet.
    struct Unlogged {
        int refusals = 0;
        int limit = 0; // the ceiling the last refusal met
        int acceptErrors = 0;
        QString errorText;
    };
    void note(int refusals, int limit, int acceptError);
    void logInterval();
    Unlogged takeUnlogged();
    void writeLines(const Unlogged &lines);

    const int m_listenDescriptor;
    const int m_ceiling;
    const int m_threadCeiling;
    std::atomic<int> &m_open;
    std::atomic<int> &m_onThreads;
    std::atomic<qint64> &m_refused;
    const int m_pauseMs;
    std::atomic<bool> m_stopped{false};
    std::mutex m_pauseMutex;
    std::condition_variable m_wake;

    std::mutex m_logMutex;
    bool m_logWindowOpen = false;
    Unlogged m_unlogged;
    QTimer m_logTimer;
};

} // namespace LicenseServer
