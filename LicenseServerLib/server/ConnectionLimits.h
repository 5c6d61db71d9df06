#pragma once

namespace LicenseServer {

// How many connections the process can serve at once without running out of
// descriptors or threads. Each connection costs one descriptor (its socket)
// and one thread; beyond that the process would fail inside Qt, so the
// server refuses instead. The lease loops' threads are reserved besides.
struct ConnectionLimits {
    static constexpr int reservedDescriptors = 64; // listener, watcher, license files, log, signals
    static constexpr int reservedThreads = 16;     // main thread, reloads, Qt's own

    long openFiles = 0;  // the soft open-file limit
    long threads = -1;   // the tightest thread or task limit; -1 for none known
    int ceiling = 0;     // connections served at once
};

// Raises the soft open-file limit to the hard one; returns the soft limit now
// in force.
long raiseOpenFileLimit();

// The ceiling from the process's limits, lowered to configured when that is
// above 0.
ConnectionLimits currentConnectionLimits(int configured);

} // namespace LicenseServer
