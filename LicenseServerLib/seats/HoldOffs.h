#pragma once

#include <QHash>
#include <QString>

#include <atomic>
#include <mutex>

namespace LicenseServer {

// Holders an administrator took a seat from, denied for a while so that a
// running application does not simply take the seat again. A holder is its
// user and host, or its address when it named neither. Thread-safe; while
// nobody is held off (nearly always) a check costs one atomic read.
class HoldOffs {
public:
    void add(const QString &address, const QString &user, const QString &host, qint64 untilMs);
    // Milliseconds the holder is still held off at nowMs; 0: not held off.
    qint64 remainingMs(const QString &address, const QString &user, const QString &host, qint64 nowMs);

private:
    static QString holderOf(const QString &address, const QString &user, const QString &host);

    std::mutex m_mutex;
    QHash<QString, qint64> m_until;
    std::atomic<int> m_count{0}; // m_until's size, read without the lock
};

} // namespace LicenseServer
