#pragma once

namespace LicenseServer {

// What the kernel says of this process now; a figure it cannot read is 0.
struct ProcessStatistics {
    double cpuSeconds = 0;
    double residentBytes = 0;
    double virtualBytes = 0;
    double openDescriptors = 0;
    double maxDescriptors = 0;
    double threads = 0;
};

ProcessStatistics readProcessStatistics();

} // namespace LicenseServer
