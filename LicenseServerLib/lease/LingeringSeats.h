#pragma once

#include "base/BackgroundLoop.h"
#include "lease/LeaseEvents.h"
#include "seats/SeatPool.h"

#include <list>
#include <memory>
#include <mutex>

namespace LicenseServer {

// Seats that linger after their holders give them back, as the policy's
// LINGER rules say: for that long the seat stays out, reserved for the same
// user and host, whose next acquire of a product and version the license
// serves takes it over; nobody else can take it meanwhile. A seat not taken
// again in time goes back as its lease's end would have given it back.
class LingeringSeats {
public:
    LingeringSeats(SeatPool &pool, LeaseEvents &events);
    ~LingeringSeats();

    // The lease ended with end; true when its seat now lingers, false when
    // the caller gives it back. Only ends its client caused linger.
    bool keep(const SeatGrant &grant, const LeaseGranted &granted, LeaseEnd end);
    // The seat lingering for request's user and host, if one serves it,
    // taken over by the lease revoked through revocation: its grant, and
    // the lease as it goes on (the same serial and lease id).
    bool takeBack(const SeatRequest &request, Revocation &revocation, SeatGrant &grant, LeaseGranted &granted);
    // Seats taken back meanwhile (an administrator's removal) go back now.
    void giveBackTakenSeats() { sweep(); }
    // At stop: every lingering seat goes back, told as stopped.
    void stop();

private:
    struct Seat {
        SeatGrant grant;
        LeaseGranted granted;
        LeaseEnd end = LeaseEnd::Released;
        qint64 untilMs = 0;
        std::unique_ptr<Revocation> revocation;
    };

    void giveBack(Seat &seat, LeaseEnd end);
    void sweep();

    SeatPool &m_pool;
    LeaseEvents &m_events;
    std::mutex m_mutex;
    std::list<Seat> m_seats;
    std::unique_ptr<BackgroundLoop> m_sweeper;
};

} // namespace LicenseServer
