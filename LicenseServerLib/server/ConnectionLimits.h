#pragma once

namespace LicenseServer {

// How many connections the process can serve at once without running out of
// descriptors or threads. Each connection costs one descriptor (its socket);
// one being read or answered costs a thread too, a held lease or a client
// waiting in line none (the lease loops', reserved besides, watch them).
// Beyond either the process would fail inside Qt, so the server refuses
// instead.
struct ConnectionLimits {
    static constexpr int reservedDescriptors = 64; // listener, watcher, license files, log, signals
    static constexpr int reservedThreads = 16;     // main thread, reloads, Qt's own

    long openFiles = 0;  // the soft open-file limit
    long threads = -1;   // the tightest thread or task limit; -1 for none known
    int ceiling = 0;       // connections open at once
    int threadCeiling = 0; // of them, served on threads at once; at most ceiling
};

// Raises the soft open-file limit to the hard one; returns the soft limit now
// in force.
long raiseOpenFileLimit();

// The ceiling from the process's limits, lowered to configured when that is
// above 0.
ConnectionLimits currentConnectionLimits(int configured);

} // namespace LicenseServer
