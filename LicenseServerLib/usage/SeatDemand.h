#pragma once

#include <QtGlobal>

#include <vector>

namespace LicenseServer {

// One request for a seat of a license, as the journal saw it: when it came,
// how long it would hold the seat, and whether it asked to wait in line when
// none was free (the others are denied at once).
struct DemandRequest {
    qint64 atMs = 0;
    qint64 holdMs = 0;
    bool waits = false;
};

// What a license's demand would have met with a given number of seats.
struct WhatIfOutcome {
    int seats = 0;
    qint64 requests = 0;
    qint64 servedAtOnce = 0;
    qint64 denied = 0;       // found every seat taken and did not ask to wait
    qint64 waited = 0;       // found every seat taken and waited for one
    qint64 longestWaitMs = 0;
    qint64 totalWaitMs = 0;
};

// A license's demand over a period, replayed against any number of seats:
// each request in the order they came takes the seat that frees first; one
// that finds none free is denied, or, when it asked to wait, takes the first
// to free and waits until then (a line served first come, first served).
class SeatDemand {
public:
    void add(const DemandRequest &request) { m_requests.push_back(request); }
    qint64 requests() const { return static_cast<qint64>(m_requests.size()); }

    WhatIfOutcome replay(int seats);
    // The fewest seats that would have served at least share (0 to 1) of the
    // requests at once; 0 when there were none.
    int seatsFor(double share);
    // The most requests that would have held seats at once with no limit.
    int unlimitedPeak();

private:
    void sort();

    std::vector<DemandRequest> m_requests;
    bool m_sorted = false;
};

} // namespace LicenseServer
