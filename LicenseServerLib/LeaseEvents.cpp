/*
 * Passes each lease event on to a list of subscribers and writes the log lines for those events.
 * The hub calls its subscribers directly, one after another in list order, so a slow subscriber
 * delays the later ones and the caller. The log is one such receiver: it keeps no state between
 * events and builds each line from the event alone, naming the client by its registry key so that
 * the lines of one lease can be matched.
 */
#include "LeaseEvents.h"

#include "ClientRegistry.h"
#include "Logging.h"

namespace LicenseServer {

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

void LeaseEventHub::released(const LeaseReleased &event)
{
    for (LeaseEvents *subscriber : m_subscribers)
        subscriber->released(event);
}

void LeaseLog::granted(const LeaseGranted &event)
{
    logInfoPlain(QStringLiteral("Acquire seat from license '%1' by %2")
                     .arg(event.license.id(), clientKey(event.holder.address, event.holder.port)));
}

void LeaseLog::denied(const LeaseDenied &event)
{
    // Product and version are joined first and fill one placeholder; all three values go in with
    // one call, so a percent sign in a client's text is not expanded again.
    logInfoPlain(QStringLiteral("Deny request for %1 by %2, reason: %3")
                     .arg(event.product + QLatin1Char(' ') + event.version,
                          clientKey(event.holder.address, event.holder.port), event.text));
}

void LeaseLog::heartbeat(const Holder &holder)
{
    // Heartbeats recur for as long as a lease lasts, so they are logged only on request.
    if (m_verbose)
        qInfo() << QStringLiteral("Heartbeat %1 OK").arg(clientKey(holder.address, holder.port));
}

void LeaseLog::released(const LeaseReleased &event)
{
    logInfoPlain(QStringLiteral("Release seat from license '%1' by %2")
                     .arg(event.license.id(), clientKey(event.holder.address, event.holder.port)));
}

} // namespace LicenseServer
