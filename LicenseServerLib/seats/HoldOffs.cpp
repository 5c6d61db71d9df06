/*
 * Keeps a table of holders and the time until which each is denied; adding and checking build the
 * same key, and an entry past its time is dropped when it is next checked.
 */
#include "seats/HoldOffs.h"

namespace LicenseServer {

QString HoldOffs::holderOf(const QString &address, const QString &user, const QString &host)
{
    if (user.isEmpty() && host.isEmpty())
        return QStringLiteral("address ") + address;
    return QStringLiteral("user %1 on %2").arg(user, host);
}

void HoldOffs::add(const QString &address, const QString &user, const QString &host, qint64 untilMs)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    qint64 &until = m_until[holderOf(address, user, host)];
    // A second, shorter hold-off does not cut a longer one: 5000 and then 3000 leaves 5000.
    until = qMax(until, untilMs);
    m_count = m_until.size();
}

qint64 HoldOffs::remainingMs(const QString &address, const QString &user, const QString &host, qint64 nowMs)
{
    if (m_count == 0)
        return 0;
    const std::lock_guard<std::mutex> locker(m_mutex);
    const auto it = m_until.find(holderOf(address, user, host));
    if (it == m_until.end())
        return 0;
    if (it.value() <= nowMs) {
        // Ended hold-offs go, so that the table stays as small as the admins made it.
        m_until.erase(it);
        // Stored under the lock, so the count follows the table's changes in order.
        m_count = m_until.size();
        return 0;
    }
    return it.value() - nowMs;
}

} // namespace LicenseServer
