#pragma once

#include "base/BackgroundLoop.h"
#include "lease/LeaseEvents.h"
#include "seats/SeatPool.h"

#include <QDateTime>
#include <QString>

#include <list>
#include <memory>
#include <mutex>

namespace LicenseServer {

class LicenseStore;
class PrivateKey;

// A seat lent to its holder until a set end, as the policy's BORROW rules
// allow: the client takes it away with a signed certificate and may use it
// without any server. The seat stays out until its end or an early return,
// across restarts: every borrowed seat is written to a state file before
// its certificate is handed out, and taken again at the next start. An
// administrator cannot take a borrowed seat back (the laptop may be
// offline).
//
// A certificate is "nivralic-borrow-1.<payload>.<signature>", both base64url:
// the payload a JSON object (license, product, version as asked and the
// license's as licenseVersion, user, host, lease, start and end in UTC, and
// the signing key as base64 "publicKey"); the
// signature Ed25519 over "nivralic borrow certificate\n" and the payload.
class BorrowedSeats {
public:
    struct Lent {
        QString certificate;
        QDateTime ends; // UTC
    };

    // stateFile: where the borrowed seats are kept; key signs certificates.
    BorrowedSeats(SeatPool &pool, LicenseStore &store, LeaseEvents &events, std::unique_ptr<PrivateKey> key,
                  QString stateFile);
    ~BorrowedSeats();

    // The longest holder may borrow a seat of license for: the policy's
    // BORROW rule, capped by the license's own; 0 when it may not.
    qint64 allowedSeconds(const LicenseRecord &license, const Holder &holder) const;
    // Lends the granted seat for seconds from now: kept and written down,
    // then its certificate. False with the reason when it cannot be kept;
    // the caller gives the seat back.
    bool lend(const SeatGrant &grant, const LeaseGranted &granted, qint64 seconds, Lent &lent, QString &errorText);
    // Gives the seat of certificate back before its end; false with the
    // reason when no seat of this server is out under it.
    bool giveBack(const QString &certificate, QString &errorText);
    // At start, before the first connection: the seats borrowed before.
    void restore();
    // At stop: no seat goes back on its own any more; they stay written down.
    void stop() { m_sweeper.reset(); }

private:
    struct Seat {
        SeatGrant grant;
        LeaseGranted granted;
        QDateTime starts;
        QDateTime ends;
        QString certificate;
        std::unique_ptr<Revocation> revocation; // never revoked: nobody takes it back
    };

    QString certificateOf(const Seat &seat) const;
    void release(Seat &seat, LeaseEnd end);
    // Writes the seats out now; false when the file cannot be written.
    bool save(QString &errorText);
    void sweep();

    SeatPool &m_pool;
    LicenseStore &m_store;
    LeaseEvents &m_events;
    const std::unique_ptr<PrivateKey> m_key;
    const QByteArray m_publicKey; // raw, for the certificates
    const QString m_stateFile;
    std::mutex m_mutex; // the seats
    std::list<Seat> m_seats;
    // Only the state file's writers wait for it: a borrow is written down
    // before its certificate goes out.
    std::mutex m_fileMutex;
    std::unique_ptr<BackgroundLoop> m_sweeper;
};

} // namespace LicenseServer
