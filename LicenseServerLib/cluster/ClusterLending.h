#pragma once

#include "base/BackgroundLoop.h"
#include "cluster/KeyValueStore.h"
#include "lease/SeatLender.h"

#include <QByteArray>
#include <QDateTime>

#include <list>
#include <memory>
#include <mutex>

namespace LicenseServer {

class PrivateKey;
class SeatSlots;

// The seats a cluster lends until a set end. The nodes sign certificates
// with one key, kept in etcd at <prefix>/borrow-key (made by the first node
// that needs it; no seat is lent until etcd has answered). A lent seat's key
// leaves the lending node's lease and carries its end and certificate, so
// that it stays counted by every node whatever becomes of the one that lent
// it: any node takes it back on a return, and every node sweeps the seats
// whose end has passed. The lending node tells the seat's end as a release,
// as long as it runs; a license without a count lends from this node alone.
class ClusterLending : public SeatLender {
public:
    ClusterLending(SeatPool &pool, SeatSlots &seatSlots, KeyValueStore &store, LeaseEvents &events,
                   const QByteArray &clusterPrefix);
    ~ClusterLending() override;

    qint64 allowedSeconds(const LicenseRecord &license, const Holder &holder) const override;
    bool lend(const SeatGrant &grant, const LeaseGranted &granted, qint64 seconds, LentSeat &lent,
              QString &errorText) override;
    bool giveBack(const QString &certificate, QString &errorText) override;
    // One round of the background work (learning the key, sweeping ended
    // seats, telling the ends of this node's); runs on its own every second.
    void tend();

private:
    struct Lent {
        SeatGrant grant;
        LeaseGranted granted;
        QDateTime ends;
        QString certificate;
        QByteArray record; // in etcd; empty for a seat of a license without a count
        std::unique_ptr<Revocation> revocation;
    };

    std::shared_ptr<const PrivateKey> key() const;
    void learnKey();
    // Deletes the lent seats whose end passed, and returns the seats' records
    // now (from the watched view while it is fresh: no etcd call).
    bool sweep(QHash<QByteArray, QByteArray> &records);
    void tell(Lent &lent, LeaseEnd end);

    SeatPool &m_pool;
    SeatSlots &m_slots;
    KeyValueStore &m_store;
    LeaseEvents &m_events;
    const QByteArray m_prefix;
    mutable std::mutex m_mutex;
    std::shared_ptr<const PrivateKey> m_key;
    std::list<Lent> m_lent; // by this node, while it runs
    std::unique_ptr<BackgroundLoop> m_loop;
};

} // namespace LicenseServer
