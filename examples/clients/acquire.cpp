// Takes a seat, holds it, and gives it back through the C++ types; prints
// what the C example prints, line for line.
//
//   nivralic-example-cpp [--wait S] [--hold S] [--idle S] [--user U] [--host H] [--ca FILE] SERVERS PRODUCT VERSION
#include <nivralic/nivralic.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// Atomic because the callback may set it on another thread while hold() reads it. It is never
// reset, so one run of the program covers one lease.
std::atomic<bool> leaseEnded{false};

// A negative count means until stdin closes; otherwise stdin isn't looked at and only the clock or
// leaseEnded ends the wait.
void hold(int seconds)
{
    // For -1 this lies a second in the past, which does no harm: the loop tests seconds < 0 first
    // and then skips the clock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!leaseEnded && (seconds < 0 || std::chrono::steady_clock::now() < until)) {
        pollfd input = {0, POLLIN, 0};
        // The 100 ms time-out lets the loop look at leaseEnded again while no input comes. Input
        // that does come is read and dropped, or poll would report it again at once; a read of 0
        // bytes means stdin has closed.
        if (seconds < 0 && ::poll(&input, 1, 100) > 0) {
            char buffer[256];
            if (::read(0, buffer, sizeof buffer) <= 0)
                return;
        } else if (seconds >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    nivralic::Options options;
    options.onEvent = [](nivralic_event event, int code, const std::string &message) {
        const char *what = event == NIVRALIC_EVENT_RESUMED ? "resumed" : event == NIVRALIC_EVENT_ENDED ? "ended" : "lost";
        std::cout << what << ' ' << nivralic_code_name(code) << ": " << message << std::endl;
        if (event != NIVRALIC_EVENT_RESUMED)
            leaseEnded = true;
    };
    int holdSeconds = -1;
    int idleSeconds = -1;
    std::string caFile;
    int arg = 1;
    // Options are taken in pairs. With "--wait 5 S P 1", argc is 6 and arg goes from 1 to 3,
    // leaving the three arguments required below. An unknown option stops the loop where it
    // stands.
    for (; arg + 1 < argc && std::strncmp(argv[arg], "--", 2) == 0; arg += 2) {
        const std::string name = argv[arg];
        if (name == "--wait")
            options.waitSeconds = std::atoi(argv[arg + 1]);
        else if (name == "--hold")
            holdSeconds = std::atoi(argv[arg + 1]);
        else if (name == "--idle")
            idleSeconds = std::atoi(argv[arg + 1]);
        else if (name == "--user")
            options.user = argv[arg + 1];
        else if (name == "--host")
            options.host = argv[arg + 1];
        else if (name == "--ca")
            caFile = argv[arg + 1];
        else
            break;
    }
    if (argc - arg != 3) {
        std::cerr << "usage: " << argv[0] << " [--wait S] [--hold S] [--idle S] [--user U] [--host H] [--ca FILE] SERVERS PRODUCT VERSION\n";
        return 1;
    }
    try {
        nivralic::Client client(argv[arg]);
        if (!caFile.empty())
            client.setTls(caFile);
        // Declared after client, so it is destroyed before it on every way out.
        nivralic::Lease lease = client.acquire(argv[arg + 1], argv[arg + 2], options);
        std::cout << "granted " << lease.id() << std::endl;
        if (idleSeconds >= 0)
            lease.setIdle(idleSeconds);
        hold(holdSeconds);
        // Read before the release, so the exit status tells how the lease stood while it was held.
        const int ended = lease.status();
        std::cout << "released " << nivralic_code_name(lease.release()) << std::endl;
        return ended == NIVRALIC_OK ? 0 : 3;
    } catch (const nivralic::Error &error) {
        std::cout << "denied " << error.what();
        if (error.retryAfter() > 0)
            std::cout << " (retry after " << error.retryAfter() << " s)";
        std::cout << std::endl;
        return error.code() < NIVRALIC_INVALID_ARGUMENT ? 2 : 1;
    }
}
