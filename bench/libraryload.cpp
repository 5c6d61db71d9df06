// The client library under load: one process takes COUNT leases through
// libnivralic and holds them for SECONDS while the library's one thread sends
// their heartbeats. Prints one JSON line: the time to the first grant, the
// time to take them all, the library's CPU (% of a core) and resident memory
// per lease while they are held, and how many were still held at the end.
//   libraryload SERVERS PRODUCT VERSION COUNT SECONDS
#include <nivralic/nivralic.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SERVERS PRODUCT VERSION COUNT SECONDS\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[4]);
    const int holdSeconds = std::atoi(argv[5]);
    const double start = seconds();
    char error[256];
    nivralic_client *client = nivralic_client_new(argv[1], error, sizeof error);
    if (!client) {
        std::fprintf(stderr, "libraryload: %s\n", error);
        return 1;
    }
    nivralic_options options = {};
    options.user = "bench";
    options.host = "bench-host";
    std::vector<nivralic_lease *> leases;
    double firstGrantMs = 0;
    long residentAfterFirst = 0;
    for (int i = 0; i < count; ++i) {
        nivralic_lease *lease = nullptr;
        const int code = nivralic_acquire(client, argv[2], argv[3], &options, &lease);
        if (code != NIVRALIC_OK) {
            std::fprintf(stderr, "libraryload: lease %d: %s: %s\n", i, nivralic_code_name(code), nivralic_last_message());
            return 1;
        }
        if (i == 0) {
            firstGrantMs = (seconds() - start) * 1000;
            residentAfterFirst = residentKib();
        }
        leases.push_back(lease);
    }
    const double acquiredS = seconds() - start;
    // The last leases' first heartbeats fall due 5 s after their grants.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long resident = residentKib();
    const double cpuBefore = cpuSeconds();
    const double holdStart = seconds();
    std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
    const double cpuPercent = 100 * (cpuSeconds() - cpuBefore) / (seconds() - holdStart);
    int held = 0;
    for (nivralic_lease *lease : leases)
        held += nivralic_lease_status(lease) == NIVRALIC_OK;
    for (nivralic_lease *lease : leases)
        nivralic_release(lease);
    nivralic_client_free(client);
    std::printf("{\"leases\": %d, \"held\": %d, \"first_grant_ms\": %.1f, \"acquire_all_s\": %.2f, "
                "\"cpu_percent\": %.2f, \"resident_kib_per_lease\": %.2f}\n",
                count, held, firstGrantMs, acquiredS, cpuPercent,
                count > 1 ? double(resident - residentAfterFirst) / (count - 1) : 0.0);
    return 0;
}
