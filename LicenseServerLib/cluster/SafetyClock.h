#pragma once

#include <chrono>

#include <time.h>

namespace LicenseServer {

// The clock a node's lease deadline is kept on. Unlike steady_clock it counts
// on while the machine is suspended, as a stopped process's clock does: etcd
// lets the lease expire on its own clock meanwhile, and a node that wakes up
// must see that its deadline has passed.
struct SafetyClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SafetyClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept
    {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    }
};

} // namespace LicenseServer
