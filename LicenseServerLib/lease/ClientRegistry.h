#pragma once

#include "lease/LeaseEvents.h"
#include "licenses/LicenseRecord.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <functional>
#include <mutex>

namespace LicenseServer {

// One client holding a seat.
struct ActiveClient {
    QString address;
    quint16 port = 0;
    LicenseRecord license;
    QString version;
    QDateTime sessionStart;
    // As the client named them; empty when it did not.
    QString user;
    QString host;
    // The lease's own short id, random: what an administrator names it by.
    QString leaseId;
    // The subject of its TLS client certificate, or empty.
    QString certificate = {};
    // Given back and lingering for its user and host until then (UTC); null
    // while held.
    QDateTime lingeringUntil = {};
    // Lent until then (UTC): listed without a connection, and no
    // administrator takes it back. Null for a seat held on a connection.
    QDateTime borrowedUntil = {};
    // Since when its user has been idle, as its client last said (UTC); null
    // when it never said.
    QDateTime idleSince = {};
};

// True when b started before a: sorting with it lists the newest first.
bool startedLater(const ActiveClient &a, const ActiveClient &b);

// The clients that hold a seat, keyed by clientKey. Thread-safe. A lease is
// listed from its grant to its release; an administrator's removal ends it
// through its revocation.
class ClientRegistry : public LeaseEvents {
public:
    void granted(const LeaseGranted &event) override;
    void released(const LeaseReleased &event) override;
    void parked(const LeaseParked &event) override;
    void resumed(const LeaseResumed &event) override;
    void idle(const LeaseIdle &event) override;
    void lingering(const LeaseLingering &event) override;
    void tookLingering(const LeaseResumed &event) override { resumed(event); }
    void borrowed(const LeaseBorrowed &event) override;

    // Replaces an entry under the same key (address and port), with its
    // session starting now. end, when given, ends the lease from another
    // thread; it is never called once the client is unregistered.
    void registerClient(ActiveClient client, std::function<void()> end = {});
    void unregisterClient(const QString &address, quint16 port);
    QHash<QString, ActiveClient> clients() const;
    // Ends the leases of the clients that match, and returns them; a
    // borrowed seat matched is not ended, and is named in borrowed.
    QList<ActiveClient> endLeases(const std::function<bool(const ActiveClient &)> &matches,
                                  QList<ActiveClient> *borrowed = nullptr);

private:
    QHash<QString, ActiveClient> m_clients;
    QHash<QString, std::function<void()>> m_ends;
    mutable std::mutex m_mutex;
};

} // namespace LicenseServer
