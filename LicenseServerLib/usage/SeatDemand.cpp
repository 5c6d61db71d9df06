#include "usage/SeatDemand.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace LicenseServer {

void SeatDemand::sort()
{
    if (m_sorted)
        return;
    std::stable_sort(m_requests.begin(), m_requests.end(),
                     [](const DemandRequest &a, const DemandRequest &b) { return a.atMs < b.atMs; });
    m_sorted = true;
}

WhatIfOutcome SeatDemand::replay(int seats)
{
    sort();
    WhatIfOutcome outcome;
    outcome.seats = seats;
    outcome.requests = requests();
    if (seats <= 0) {
        for (const DemandRequest &request : m_requests)
            ++(request.waits ? outcome.waited : outcome.denied);
        return outcome;
    }
    // When each seat is next free; a seat freed at the very moment a request
    // comes serves it.
    std::priority_queue<qint64, std::vector<qint64>, std::greater<qint64>> freeAt;
    for (int seat = 0; seat < seats; ++seat)
        freeAt.push(m_requests.empty() ? 0 : m_requests.front().atMs);
    for (const DemandRequest &request : m_requests) {
        const qint64 first = freeAt.top();
        if (first <= request.atMs) {
            ++outcome.servedAtOnce;
            freeAt.pop();
            freeAt.push(request.atMs + request.holdMs);
        } else if (request.waits) {
            const qint64 waitMs = first - request.atMs;
            ++outcome.waited;
            outcome.totalWaitMs += waitMs;
            outcome.longestWaitMs = std::max(outcome.longestWaitMs, waitMs);
            freeAt.pop();
            freeAt.push(first + request.holdMs);
        } else {
            ++outcome.denied;
        }
    }
    return outcome;
}

int SeatDemand::unlimitedPeak()
{
    sort();
    std::priority_queue<qint64, std::vector<qint64>, std::greater<qint64>> releases;
    size_t peak = 0;
    for (const DemandRequest &request : m_requests) {
        while (!releases.empty() && releases.top() <= request.atMs)
            releases.pop();
        releases.push(request.atMs + request.holdMs);
        peak = std::max(peak, releases.size());
    }
    return static_cast<int>(peak);
}

// Searched for by halving between none and the peak with no limit (where
// every request is served at once), taking more seats to serve at least as
// many at once.
int SeatDemand::seatsFor(double share)
{
    if (m_requests.empty())
        return 0;
    const auto enough = [&](int seats) {
        return static_cast<double>(replay(seats).servedAtOnce) >= share * static_cast<double>(requests()) - 1e-9;
    };
    int low = 0;
    int high = unlimitedPeak();
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        (enough(middle) ? high : low) = middle;
    }
    return high;
}

} // namespace LicenseServer
