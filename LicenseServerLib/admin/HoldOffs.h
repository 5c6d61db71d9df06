#pragma once

#include <QHash>
#include <QPair>
#include <QString>

#include <mutex>

namespace LicenseServer {

// Holders an administrator took a seat from, denied for a while so that a
// running application does not simply take the seat again. A holder is its
// user and host, or its address when it named neither. Thread-safe.
class HoldOffs {
public:
    static QString holderOf(const QString &address, const QString &user, const QString &host);

    void add(const QString &holder, qint64 untilMs);
    // Milliseconds the holder is still held off at nowMs; 0: not held off.
    qint64 remainingMs(const QString &holder, qint64 nowMs);

private:
    std::mutex m_mutex;
    QHash<QString, qint64> m_until;
};

} // namespace LicenseServer
