#include "lease/ClientRegistry.h"

#include "seats/SeatPool.h"

#include <QDebug>

namespace LicenseServer {

// Session starts are kept in UTC: comparing local times would look up the
// time zone for each one, which made sorting a long client list slow.
bool startedLater(const ActiveClient &a, const ActiveClient &b)
{
    return b.sessionStart < a.sessionStart;
}

namespace {

// What an administrator's removal does to a lease.
std::function<void()> removalOf(Revocation *revocation)
{
    return [revocation] {
        if (revocation)
            revocation->revoke(LeaseEnd::AdminRemoved);
    };
}

ActiveClient activeClient(const Holder &holder, const LicenseRecord &license, const QString &version)
{
    return {holder.address, holder.port, license, version, QDateTime(), holder.user,
            holder.host,    holder.leaseId, holder.certificate};
}

} // namespace

void ClientRegistry::granted(const LeaseGranted &event)
{
    registerClient(activeClient(event.holder, event.license, event.version), removalOf(event.revocation));
}

// Listed still, as its seat is out; a removal now reaches the seat kept.
void ClientRegistry::parked(const LeaseParked &event)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const QString key = clientKey(event.holder.address, event.holder.port);
    if (m_clients.contains(key))
        m_ends.insert(key, removalOf(event.revocation));
}

void ClientRegistry::idle(const LeaseIdle &event)
{
    const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-event.idleSeconds);
    const std::lock_guard<std::mutex> locker(m_mutex);
    const auto client = m_clients.find(clientKey(event.holder.address, event.holder.port));
    if (client != m_clients.end())
        client->idleSince = since;
}

// Listed still, as its seat is out for its holder; a removal reaches it.
void ClientRegistry::lingering(const LeaseLingering &event)
{
    const QDateTime until = QDateTime::currentDateTimeUtc().addSecs(event.seconds);
    const std::lock_guard<std::mutex> locker(m_mutex);
    const QString key = clientKey(event.holder.address, event.holder.port);
    const auto client = m_clients.find(key);
    if (client == m_clients.end())
        return;
    client->lingeringUntil = until;
    client->idleSince = QDateTime();
    m_ends.insert(key, removalOf(event.revocation));
}

// The same lease, on its new connection.
void ClientRegistry::resumed(const LeaseResumed &event)
{
    if (event.moved)
        return; // listed by its grant here
    QString version;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        const QString key = clientKey(event.previous.address, event.previous.port);
        version = m_clients.take(key).version;
        m_ends.remove(key);
    }
    registerClient(activeClient(event.holder, event.license, version), removalOf(event.revocation));
}

namespace {

// A borrowed seat has no connection: it is listed under its lease id.
QString borrowedKey(const QString &leaseId)
{
    return QStringLiteral("borrowed:") + leaseId;
}

} // namespace

void ClientRegistry::borrowed(const LeaseBorrowed &event)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const QString key = clientKey(event.holder.address, event.holder.port);
    if (!m_clients.contains(key))
        return;
    ActiveClient client = m_clients.take(key);
    m_ends.remove(key);
    client.borrowedUntil = event.ends.toUTC();
    m_clients.insert(borrowedKey(event.holder.leaseId), std::move(client));
}

void ClientRegistry::released(const LeaseReleased &event)
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        if (m_clients.remove(borrowedKey(event.holder.leaseId)) > 0)
            return;
    }
    unregisterClient(event.holder.address, event.holder.port);
}

void ClientRegistry::registerClient(ActiveClient client, std::function<void()> end)
{
    client.sessionStart = QDateTime::currentDateTimeUtc();
    const QString key = clientKey(client.address, client.port);
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_clients.insert(key, std::move(client));
    if (end)
        m_ends.insert(key, std::move(end));
}

QList<ActiveClient> ClientRegistry::endLeases(const std::function<bool(const ActiveClient &)> &matches,
                                              QList<ActiveClient> *borrowed)
{
    QList<ActiveClient> ended;
    const std::lock_guard<std::mutex> locker(m_mutex);
    for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it) {
        if (it->borrowedUntil.isValid()) {
            if (borrowed && matches(it.value()))
                *borrowed << it.value();
            continue;
        }
        const auto end = m_ends.find(it.key());
        if (end == m_ends.end() || !matches(it.value()))
            continue;
        // Under the lock: the lease cannot unregister, and so end, meanwhile.
        // Ended once: a removal that comes before the lease has gone does not
        // end, nor name, it again.
        end.value()();
        m_ends.erase(end);
        ended << it.value();
    }
    return ended;
}

void ClientRegistry::unregisterClient(const QString &address, quint16 port)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const QString key = clientKey(address, port);
    m_ends.remove(key);
    if (m_clients.remove(key) == 0)
        qDebug() << "No such active client" << key;
}

QHash<QString, ActiveClient> ClientRegistry::clients() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_clients;
}

} // namespace LicenseServer
