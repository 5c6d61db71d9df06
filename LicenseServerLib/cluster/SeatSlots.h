#pragma once

#include "cluster/ClusterSession.h"
#include "cluster/KeyValueStore.h"
#include "cluster/SeatView.h"
#include "cluster/SeatWrites.h"
#include "seats/SeatPool.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <functional>
#include <mutex>

namespace LicenseServer {

class ClusterDirectory;
class LicenseStore;

// The seats of limited licenses as keys in etcd, one per slot: a seat is the
// key <prefix>/seats/<license id>/<slot>, created only if absent and hung on
// the node's lease, so a node that dies frees its seats when the lease
// expires. While the seat view is fresh, it counts a license's seats from the
// view, and asks etcd only to create a key. As the seat pool's slot source it counts each seat it claims in
// the store as one of this node's; as the session's rider it ends the leases
// of its seats when the node's lease is lost or a seat's key is deleted
// (seen by the watch at once, or else at the next renewal).
class SeatSlots : public SlotSource, public SessionRider {
public:
    SeatSlots(KeyValueStore &store, ClusterSession &session, const ClusterDirectory &directory,
              LicenseStore &licenses, SeatView &view, const QByteArray &prefix);

    Take takeSlot(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation, SlotClaim &claim,
                  const SlotCheck &check) override;
    bool asksCheck() const override { return true; }
    // Deletes the key; a failed delete is retried in the keeper's spare time
    // for as long as the lease lasts.
    bool giveSlotBack(const LicenseRecord &license, const SlotClaim &claim) override;
    bool mayAnswerFor(const SlotClaim &claim) const override;
    QHash<QString, qint32> slotsInUse() const override;
    SeatHoldings holdingsElsewhere() const override;
    bool rebindSlot(const SlotClaim &claim, Revocation &revocation) override;
    Take renewSlot(SlotClaim &claim, const SeatRequest &request, Revocation &revocation) override;
    Take moveSlot(const LicenseRecord &license, const QByteArray &key, const QByteArray &value,
                  const SeatRequest &request, Revocation &revocation, SlotClaim &claim) override;

    // Lends the seat of claim: its key takes record and leaves the node's
    // lease, so that it stays out whatever becomes of this node, and it is
    // no longer this node's to count or to take back. False when etcd did
    // not take it (or the key no longer holds the claim).
    bool lendSlot(const LicenseRecord &license, const SlotClaim &claim, const QByteArray &record);

    // Every seat key of the cluster with its record: from the view while it
    // is fresh, else from etcd; false when neither can say.
    bool allSeats(QList<KeyValue> &seats);

    // The watch saw key deleted at revision: a seat held here under it
    // since before then ends now, before its slot is granted again.
    void keyDeleted(const QByteArray &key, qint64 revision);

    int leaseLost() override;
    void renewed(qint64 leaseId) override;
    bool hasPendingWork() const override;
    void doPendingWork(qint64 leaseId) override;

private:
    // Who a seat is held for: the lease's revocation and the holder's lease
    // id, as the key names it.
    struct Owner {
        Revocation *revocation;
        QString holderLease;
    };
    struct HeldSeat {
        QByteArray key;
        Owner owner;
        qint64 revision = 0; // at which the key took this claim
    };
    Take claimSlot(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation, SlotClaim &claim,
                   const SlotCheck &check);
    // The license's seats from the view while it is fresh and first is
    // set (fromView), else from etcd; values only when withValues.
    bool readSeats(const LicenseRecord &license, bool first, bool withValues, QList<KeyValue> &seats,
                   qint64 &revision, bool &fromView);
    bool createSlot(const KeyValue &seat, quint64 number, const Owner &owner, const QByteArray &guardPrefix,
                    qint64 guardRevision, SlotClaim &claim, bool &retry, bool &unavailable);
    // Writes a fresh claim of this node at key while it holds value, and
    // holds it under number; Full when key holds another value.
    Take replaceClaim(const QByteArray &key, const QByteArray &value, quint64 number, const SeatRequest &request,
                      Revocation &revocation, SlotClaim &claim);
    void releaseClaim(const SlotClaim &claim);
    bool deleteSeat(const SlotClaim &claim, int budgetMs);
    QByteArray seatPrefix(const QString &licenseId) const;
    static Holder holderOf(const ClusterHolder &seat);
    // Ends, with m_mutex held, the leases of the seats whose keys are gone.
    int takeBackSeats(const std::function<bool(quint64 number, const HeldSeat &seat)> &keyIsGone,
                      LeaseEnd why = LeaseEnd::SeatKeyDeleted);
    // The held seats among gone whose keys now name the same holder on
    // another node's claim: their holders resumed them there.
    QSet<quint64> resumedElsewhere(const QHash<quint64, HeldSeat> &gone);
    // The value key holds in etcd now, read within the renewal's budget
    // (empty when the key is gone); false when etcd did not answer.
    bool readValue(const QByteArray &key, QByteArray &value);
    // Queues for deletion the seat keys on the lease that no seat in held
    // names, found so at the last renewal too.
    void giveBackUnheldKeys(const QList<QByteArray> &leaseKeys, const QHash<quint64, HeldSeat> &held, qint64 leaseId);
    void logDeletedKeys(int count) const;

    KeyValueStore &m_store;
    ClusterSession &m_session;
    const ClusterDirectory &m_directory;
    LicenseStore &m_licenses;
    SeatView &m_view;
    SeatWrites m_writes;
    const QByteArray m_prefix;

    mutable std::mutex m_mutex;
    QHash<quint64, HeldSeat> m_held; // by claim number
    quint64 m_nextClaimNumber = 1;
    QList<SlotClaim> m_pendingReleases;
    // Seat keys on the lease that no seat here held at the last renewal;
    // only the renewing thread touches them.
    QSet<QByteArray> m_unheldKeys;
};

} // namespace LicenseServer
