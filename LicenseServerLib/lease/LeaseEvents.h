#pragma once

#include "licenses/LicenseRecord.h"
#include "seats/SeatVocabulary.h"

#include <QDateTime>
#include <QString>

#include <vector>

namespace LicenseServer {

class Revocation;

// Product and version are the client's texts cut to a sane length.
struct LeaseGranted {
    quint64 serial = 0; // unique in the process; the release carries it too
    Holder holder;
    QString product;
    QString version;
    LicenseRecord license;
    // Takes the seat back from its holder until the lease is released.
    Revocation *revocation = nullptr;
};

struct LeaseDenied {
    Holder holder;
    QString product;
    QString version;
    AcquireOutcome reason = AcquireOutcome::NoLicense;
    QString text; // what the client is told
    // AllTaken: every license that could have served the request, all full.
    std::vector<LicenseRecord> fullLicenses;
};

struct LeaseReleased {
    quint64 serial = 0;
    Holder holder;
    LicenseRecord license;
    LeaseEnd end = LeaseEnd::ConnectionClosed;
    ReleaseCause cause = ReleaseCause::Closed;
};

// A request that found no seat free and waits in line for one.
struct LeaseQueued {
    Holder holder;
    QString product;
    QString version;
};

// A waiter out of the line: with a seat, denied when its wait ended, or gone.
struct LeaseLeftQueue {
    Holder holder;
    QString product;
    QString version;
    QueueExit exit = QueueExit::Left;
    qint64 waitedMs = 0;
};

// A resumable lease whose connection ended: its seat waits windowSeconds
// for its holder, taken back through revocation meanwhile.
struct LeaseParked {
    quint64 serial = 0;
    Holder holder;
    LicenseRecord license;
    Revocation *revocation = nullptr;
    int windowSeconds = 0;
};

// A holder that took its seat over on a new connection: previous is the
// connection it held the seat on. moved: from another node, where the seat
// was granted (here it was granted just before, under serial).
struct LeaseResumed {
    quint64 serial = 0;
    Holder previous;
    Holder holder;
    LicenseRecord license;
    Revocation *revocation = nullptr;
    bool moved = false;
};

// A heartbeat that said how long the application's user has been idle.
struct LeaseIdle {
    Holder holder;
    LicenseRecord license;
    Revocation *revocation = nullptr; // takes the seat back while the lease runs
    qint64 idleSeconds = 0;
};

// A seat its holder gave back that stays theirs for seconds: their next
// acquire takes it over, and nobody else may meanwhile. Taken back through
// revocation until then.
struct LeaseLingering {
    quint64 serial = 0;
    Holder holder;
    LicenseRecord license;
    Revocation *revocation = nullptr;
    qint64 seconds = 0;
};

// A seat lent to its holder until ends (UTC), kept without a connection.
struct LeaseBorrowed {
    quint64 serial = 0;
    Holder holder;
    LicenseRecord license;
    QDateTime ends;
};

// What a lease tells as it runs. Each is called on the lease's own worker
// thread, synchronously: a subscriber that writes to a slow place queues.
// granted comes before the grant is written, so a client that has its
// grant is already counted and listed.
class LeaseEvents {
public:
    virtual ~LeaseEvents() = default;
    virtual void granted(const LeaseGranted &) {}
    virtual void denied(const LeaseDenied &) {}
    virtual void heartbeat(const Holder &) {}
    virtual void released(const LeaseReleased &) {}
    virtual void queued(const LeaseQueued &) {}
    virtual void leftQueue(const LeaseLeftQueue &) {}
    virtual void parked(const LeaseParked &) {}
    virtual void resumed(const LeaseResumed &) {}
    virtual void idle(const LeaseIdle &) {}
    virtual void lingering(const LeaseLingering &) {}
    // Its holder took a lingering seat again: told as a resumption.
    virtual void tookLingering(const LeaseResumed &) {}
    virtual void borrowed(const LeaseBorrowed &) {}
};

// Hands every event to each subscriber in the order they subscribed.
// Subscribers are added while the server is wired together, before the
// first connection; they must outlive the hub's use.
class LeaseEventHub : public LeaseEvents {
public:
    void subscribe(LeaseEvents &subscriber) { m_subscribers.push_back(&subscriber); }

    void granted(const LeaseGranted &event) override;
    void denied(const LeaseDenied &event) override;
    void heartbeat(const Holder &holder) override;
    void released(const LeaseReleased &event) override;
    void queued(const LeaseQueued &event) override;
    void leftQueue(const LeaseLeftQueue &event) override;
    void parked(const LeaseParked &event) override;
    void resumed(const LeaseResumed &event) override;
    void idle(const LeaseIdle &event) override;
    void lingering(const LeaseLingering &event) override;
    void tookLingering(const LeaseResumed &event) override;
    void borrowed(const LeaseBorrowed &event) override;

private:
    std::vector<LeaseEvents *> m_subscribers;
};

// The lease's log lines: each grant, denial and release, and with verbose
// logging each heartbeat.
class LeaseLog : public LeaseEvents {
public:
    explicit LeaseLog(bool verbose) : m_verbose(verbose) {}

    void granted(const LeaseGranted &event) override;
    void denied(const LeaseDenied &event) override;
    void heartbeat(const Holder &holder) override;
    void released(const LeaseReleased &event) override;
    void queued(const LeaseQueued &event) override;
    void leftQueue(const LeaseLeftQueue &event) override;
    void parked(const LeaseParked &event) override;
    void resumed(const LeaseResumed &event) override;
    void lingering(const LeaseLingering &event) override;
    void tookLingering(const LeaseResumed &event) override;
    void borrowed(const LeaseBorrowed &event) override;

private:
    const bool m_verbose;
};

} // namespace LicenseServer
