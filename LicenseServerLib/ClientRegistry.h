#pragma once

#include "LicenseRecord.h"

#include <QDateTime>
#include <QHash>
#include <QString>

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
};

// True when b started before a: sorting with it lists the newest first.
bool startedLater(const ActiveClient &a, const ActiveClient &b);

// Key of a connection in the registry and in the lease log lines.
QString clientKey(const QString &address, quint16 port);

// The clients that hold a seat, keyed by clientKey. Thread-safe.
class ClientRegistry {
public:
    // Replaces an entry under the same key (address and port), with its
    // session starting now.
    void registerClient(ActiveClient client);
    void unregisterClient(const QString &address, quint16 port);
    QHash<QString, ActiveClient> clients() const;

private:
    QHash<QString, ActiveClient> m_clients;
    mutable std::mutex m_mutex;
};

} // namespace LicenseServer
