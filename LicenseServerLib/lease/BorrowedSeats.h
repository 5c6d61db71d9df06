#pragma once

#include "base/BackgroundLoop.h"
#include "lease/SeatLender.h"

#include <QDateTime>
#include <QString>

#include <list>
#include <memory>
#include <mutex>

namespace LicenseServer {

class LicenseStore;
class PrivateKey;

// The seats a machine alone lends until a set end, as the policy's BORROW
// rules allow: the client takes one away with a signed certificate and may
// use it without any server. The seat stays out until its end or an early
// return, across restarts: every borrowed seat is written to a state file
// before its certificate is handed out, and taken again at the next start.
// An administrator cannot take a borrowed seat back (the laptop may be
// offline).
class BorrowedSeats : public SeatLender {
public:
    // stateFile: where the borrowed seats are kept; key signs certificates.
    BorrowedSeats(SeatPool &pool, LicenseStore &store, LeaseEvents &events, std::unique_ptr<PrivateKey> key,
                  QString stateFile);
    ~BorrowedSeats() override;

    qint64 allowedSeconds(const LicenseRecord &license, const Holder &holder) const override;
    // Kept and written down before the certificate goes out.
    bool lend(const SeatGrant &grant, const LeaseGranted &granted, qint64 seconds, LentSeat &lent,
              QString &errorText) override;
    bool giveBack(const QString &certificate, QString &errorText) override;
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

    void release(Seat &seat, LeaseEnd end);
    // Writes the seats out now; false when the file cannot be written.
    bool save(QString &errorText);
    void sweep();

    SeatPool &m_pool;
    LicenseStore &m_store;
    LeaseEvents &m_events;
    const std::unique_ptr<PrivateKey> m_key;
    const QString m_stateFile;
    std::mutex m_mutex; // the seats
    std::list<Seat> m_seats;
    // Only the state file's writers wait for it: a borrow is written down
    // before its certificate goes out.
    std::mutex m_fileMutex;
    std::unique_ptr<BackgroundLoop> m_sweeper;
};

} // namespace LicenseServer
