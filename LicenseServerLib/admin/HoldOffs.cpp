#include "HoldOffs.h"

namespace LicenseServer {

QString HoldOffs::holderOf(const QString &address, const QString &user, const QString &host)
{
    if (user.isEmpty() && host.isEmpty())
        return QStringLiteral("address ") + address;
    return QStringLiteral("user %1 on %2").arg(user, host);
}

void HoldOffs::add(const QString &holder, qint64 untilMs)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    qint64 &until = m_until[holder];
    until = qMax(until, untilMs);
}

qint64 HoldOffs::remainingMs(const QString &holder, qint64 nowMs)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const auto it = m_until.find(holder);
    if (it == m_until.end())
        return 0;
    if (it.value() <= nowMs) {
        // Ended hold-offs go, so that the table stays as small as the admins made it.
        m_until.erase(it);
        return 0;
    }
    return it.value() - nowMs;
}

} // namespace LicenseServer
