#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>

class QTcpServer;

namespace LicenseServer {

// Whether the listener takes one more connection. At most the ceiling are
// served at once: a connection beyond it is closed at once, which the client
// sees as any failed connection, and counted. After an accept error (out of
// descriptors or memory) accepting pauses a while instead of spinning on the
// same error or giving up on the listener. Refusals and accept errors are
// logged at most once per interval.
class ConnectionAdmission : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultLogIntervalMs = 60000;
    static constexpr int defaultPauseMs = 1000;

    // openConnections counts the connections served now; the one admitted
    // counts from here until its worker closes it. refused counts refusals.
    ConnectionAdmission(QTcpServer &listener, int ceiling, std::atomic<int> &openConnections,
                        std::atomic<qint64> &refused, int logIntervalMs = defaultLogIntervalMs,
                        int pauseMs = defaultPauseMs);

    // True when the connection is to be served; else it is closed.
    bool admit(qintptr descriptor);
    void acceptFailed();

private:
    void logEvents();

    QTcpServer &m_listener;
    const int m_ceiling;
    std::atomic<int> &m_open;
    std::atomic<qint64> &m_refused;
    const int m_pauseMs;
    int m_refusedSinceLog = 0;
    int m_acceptErrorsSinceLog = 0;
    QTimer m_logTimer;
};

} // namespace LicenseServer
