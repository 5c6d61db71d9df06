#pragma once

#include "base/BackgroundLoop.h"
#include "lease/LeaseEvents.h"
#include "lease/ResumeTokens.h"
#include "seats/SeatPool.h"

#include <QHash>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace LicenseServer {

class LicenseStore;

// The leases whose clients asked to be able to resume them. Each has a
// token; when its connection ends (closed, broken, timed out, or the server
// stopping), its seat stays out for its holder for the grace window, and a
// new connection that shows the token takes the seat over before any
// newcomer can. A token takes a seat once: each resumption names a fresh
// claim, and the new token names that one. A seat not resumed in time goes
// back as its connection's end would have given it back.
class ResumableLeases {
public:
    ResumableLeases(SeatPool &pool, LicenseStore &store, LeaseEvents &events, ResumeTokens &tokens,
                    int windowSeconds);
    ~ResumableLeases();

    int windowSeconds() const { return m_windowMs / 1000; }

    // A lease granted to a client that asked to be able to resume it, from
    // now on ended through revocation; its token (empty while the servers
    // have no key to sign with).
    QString admit(const SeatGrant &grant, const Holder &holder, Revocation &revocation);
    // The lease's connection ended with end. True when its seat now waits
    // for its holder; false when the caller gives it back.
    bool park(const SeatGrant &grant, const LeaseGranted &granted, LeaseEnd end);
    // The lease ended for good, its seat given back by the caller.
    void forget(const QString &leaseId, const Revocation *revocation);

    struct Resumption {
        Acquisition acquisition; // Granted, or the denial with text
        QString text;
        QString token; // the new token, when granted
        LeaseGranted granted;
    };
    // Takes the seat token names over for request, on this connection,
    // revoked through revocation: a seat kept here, a lease still running
    // here (it ends first), or in a cluster a seat another node holds.
    Resumption resume(const QString &token, const SeatRequest &request, Revocation &revocation, bool draining);

    // Seats kept here that were taken back meanwhile (an administrator's
    // removal) go back now rather than at the next sweep, and their tokens
    // are spent.
    void giveBackTakenSeats() { sweep(); }

    // At stop, first: no seat goes back on its own from now on.
    void stopSweeping() { m_sweeper.reset(); }
    // At stop: every seat kept goes back (told as stopped) and, with a
    // state file, is written there for the next start.
    void stop(const QString &stateFile);
    // At start, before the first connection: the seats written at the last
    // stop wait for their holders for the whole window.
    void restore(const QString &stateFile);

private:
    enum class Ending { Expired, Released, Resumed };
    struct Lease {
        QByteArray claim; // what its current token names
        Revocation *running = nullptr; // while its connection lasts
        // While its seat waits for its holder:
        SeatGrant grant;
        LeaseGranted granted;
        LeaseEnd end = LeaseEnd::ConnectionClosed;
        qint64 untilMs = 0;
        std::unique_ptr<Revocation> revocation;
        bool isParked() const { return revocation != nullptr; }
    };

    // lease runs on the connection revoked through revocation from now on,
    // under a fresh claim; the token that names it.
    QString startRunning(const SeatGrant &grant, const Holder &holder, Revocation &revocation, Lease &lease) const;
    // Whether leaseId is running here through revocation; with m_mutex held.
    bool isRunning(const QString &leaseId, const Revocation *revocation) const;
    Resumption resumeHere(Lease lease, const SeatRequest &request, Revocation &revocation);
    Resumption moveHere(const ResumeClaim &claim, const SeatRequest &request, Revocation &revocation);
    // Waits until the running lease leaseId has parked its seat, and takes
    // it; false when it did not park.
    bool takeParked(const QString &leaseId, const QByteArray &claim, std::unique_lock<std::mutex> &lock, Lease &taken);
    Resumption refusal(const QString &text) const;
    QString refusalOf(const QString &leaseId) const;
    void giveBack(Lease &lease, LeaseEnd end);
    // The seat kept here for claim, if any, goes back now.
    void giveBackKept(const ResumeClaim &claim);
    void sweep();
    void rememberEnd(const QString &leaseId, Ending ending);

    SeatPool &m_pool;
    LicenseStore &m_store;
    LeaseEvents &m_events;
    ResumeTokens &m_tokens;
    const qint64 m_windowMs;

    mutable std::mutex m_mutex;
    std::condition_variable m_parkedChanged;
    std::unordered_map<QString, Lease> m_leases; // by lease id
    // How recent leases ended, so that a late token is told why it is refused.
    QHash<QString, QPair<Ending, qint64>> m_ended;
    std::unique_ptr<BackgroundLoop> m_sweeper;
};

} // namespace LicenseServer
