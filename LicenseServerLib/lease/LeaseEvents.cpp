/*
 * Hands each lease event on to the subscribers and writes the log lines of one of them. The hub
 * takes no lock around its list and keeps no queue: a call returns once the last subscriber has
 * dealt with the event, so a subscriber that blocks holds up those behind it and the lease that
 * reported. The log keeps nothing between events; each line is built from the event alone, naming
 * the client by its address and port.
 */
#include "lease/LeaseEvents.h"

#include "base/Logging.h"

namespace LicenseServer {

// The event is passed by reference and not copied by the hub, so a subscriber that needs it after
// the call has to keep its own copy, as ClientRegistry does with the fields it lists.
void LeaseEventHub::granted(const LeaseGranted &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->granted(event);
}

void LeaseEventHub::denied(const LeaseDenied &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->denied(event);
}

void LeaseEventHub::heartbeat(const Holder &holder)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->heartbeat(holder);
}

// Subscribers that kept the lease's revocation let go of it here. ClientRegistry and IdleSeats
// take their own lock to do so, so this call may wait until a removal or harvest round that is
// using the pointer has finished.
void LeaseEventHub::released(const LeaseReleased &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->released(event);
}

void LeaseEventHub::queued(const LeaseQueued &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->queued(event);
}

void LeaseEventHub::leftQueue(const LeaseLeftQueue &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->leftQueue(event);
}

// The revocation in this event takes the place of the one told at the grant: ClientRegistry stores
// the new one, IdleSeats drops its entry.
void LeaseEventHub::parked(const LeaseParked &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->parked(event);
}

void LeaseEventHub::resumed(const LeaseResumed &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->resumed(event);
}

// LeaseLog does not override this one, so idle reports leave no log line.
void LeaseEventHub::idle(const LeaseIdle &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->idle(event);
}

void LeaseEventHub::lingering(const LeaseLingering &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->lingering(event);
}

// Told under its own name, not as resumed: a subscriber that overrides only resumed hears nothing
// of it.
void LeaseEventHub::tookLingering(const LeaseResumed &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->tookLingering(event);
}

// ClientRegistry looks for the entry under the holder's address and port and does nothing without
// one, so the grant has to be told first.
void LeaseEventHub::borrowed(const LeaseBorrowed &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->borrowed(event);
}

void LeaseLog::granted(const LeaseGranted &event)
{
    logInfoPlain(QStringLiteral("Acquire seat from license '%1' by %2")
                     .arg(event.license.id(), clientKey(event.holder.address, event.holder.port)));
}

void LeaseLog::denied(const LeaseDenied &event)
{
    // One arg call fills all three texts in a single pass, so a marker such as %2 inside the
    // client's product or version is printed as it came.
    logInfoPlain(QStringLiteral("Deny request for %1 by %2, reason: %3")
                     .arg(event.product + QLatin1Char(' ') + event.version,
                          clientKey(event.holder.address, event.holder.port), event.text));
}

void LeaseLog::heartbeat(const Holder &holder)
{
    // Tested before the text is built, so a heartbeat costs next to nothing when logging is not
    // verbose.
    if (m_verbose)
        qInfo() << QStringLiteral("Heartbeat %1 OK").arg(clientKey(holder.address, holder.port));
}

void LeaseLog::released(const LeaseReleased &event)
{
    logInfoPlain(QStringLiteral("Release seat from license '%1' by %2")
                     .arg(event.license.id(), clientKey(event.holder.address, event.holder.port)));
}

void LeaseLog::queued(const LeaseQueued &event)
{
    logInfoPlain(QStringLiteral("Waiting in line for %1 by %2")
                     .arg(event.product + QLatin1Char(' ') + event.version,
                          clientKey(event.holder.address, event.holder.port)));
}

void LeaseLog::leftQueue(const LeaseLeftQueue &event)
{
    // Dividing by 1000.0 keeps the fraction: 1540 ms is logged as 1.5 s, and 40 ms as 0.0 s.
    logInfoPlain(QStringLiteral("Left the line for %1 by %2 after %3 s: %4")
                     .arg(event.product + QLatin1Char(' ') + event.version,
                          clientKey(event.holder.address, event.holder.port))
                     .arg(event.waitedMs / 1000.0, 0, 'f', 1)
                     .arg(QLatin1String(queueExitName(event.exit))));
}

void LeaseLog::parked(const LeaseParked &event)
{
    // Each further arg fills the lowest marker left, so the seconds must come before the lease id.
    logInfoPlain(QStringLiteral("Keep seat from license '%1' of %2 for %3 s for its holder to resume lease %4")
                     .arg(event.license.id(), clientKey(event.holder.address, event.holder.port))
                     .arg(event.windowSeconds)
                     .arg(event.holder.leaseId));
}

void LeaseLog::resumed(const LeaseResumed &event)
{
    // For a seat moved from another node the previous address is left out of the line.
    const QString from = event.moved ? QStringLiteral("another node")
                                     : clientKey(event.previous.address, event.previous.port);
    logInfoPlain(QStringLiteral("Resume seat from license '%1' by %2, lease %3, held before by %4")
                     .arg(event.license.id(), clientKey(event.holder.address, event.holder.port),
                          event.holder.leaseId, from));
}

void LeaseLog::lingering(const LeaseLingering &event)
{
    logInfoPlain(QStringLiteral("Keep seat from license '%1' of %2 lingering for %3 s for its user and host, lease %4")
                     .arg(event.license.id(), clientKey(event.holder.address, event.holder.port))
                     .arg(event.seconds)
                     .arg(event.holder.leaseId));
}

void LeaseLog::tookLingering(const LeaseResumed &event)
{
    logInfoPlain(QStringLiteral("Give lingering seat from license '%1' back to %2, lease %3, held before by %4")
                     .arg(event.license.id(), clientKey(event.holder.address, event.holder.port), event.holder.leaseId,
                          clientKey(event.previous.address, event.previous.port)));
}

void LeaseLog::borrowed(const LeaseBorrowed &event)
{
    // Logged in UTC whatever zone the event's time is in: noon at UTC+2 is written as 10:00:00Z.
    logInfoPlain(QStringLiteral("Lend seat from license '%1' to %2 until %3, lease %4")
                     .arg(event.license.id(), clientKey(event.holder.address, event.holder.port),
                          event.ends.toUTC().toString(Qt::ISODate), event.holder.leaseId));
}

} // namespace LicenseServer
