// What the library keeps of a client and of each lease.
#pragma once

#include "Connection.h"
#include "Messages.h"
#include "nivralic/nivralic.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nivralic {

// A client's servers and TLS, shared with its leases (which outlive it).
struct ClientSettings {
    std::vector<Server> servers;
    std::shared_ptr<TlsSettings> tls;
};

struct ClientState {
    std::mutex mutex;
    std::shared_ptr<const ClientSettings> settings;
    // One per acquire in progress, rung by nivralic_client_cancel.
    std::set<Wakeup *> waiting;
};

// A held lease. Until the heartbeat thread takes it, the acquiring thread
// owns it; then only the heartbeat thread touches its connection.
struct LeaseState {
    std::shared_ptr<const ClientSettings> settings;
    AcquireFields fields;
    nivralic_callback callback = nullptr;
    void *userData = nullptr;
    nivralic_lease *handle = nullptr;
    std::string leaseId;
    int connectTimeoutMs = 10000;
    // A borrowed seat: its end in seconds since the epoch, and no
    // connection nor heartbeats. 0 for a seat held with heartbeats.
    int64_t borrowedUntil = 0;

    // The heartbeat thread's.
    std::unique_ptr<Connection> connection;
    size_t serverIndex = 0;
    int heartbeatTimeoutMs = 10000;
    int heartbeatIntervalMs = 0; // 0: half the time-out
    int64_t nextBeatAtMs = 0;
    int64_t answerDueAtMs = -1; // -1: no heartbeat waits for its answer
    int unanswered = 0;
    int64_t resumeSinceMs = -1; // -1: not resuming
    int64_t nextResumeAtMs = 0;
    int64_t releaseDueAtMs = -1; // -1: no release sent
    // What the poller waits for besides the close: -1 nothing yet, else
    // bit 1 what the server sends, bit 2 room to send.
    int watching = -1;
    bool retired = false;         // out of the heartbeat thread's hands
    size_t servingIndex = 0;      // its place among the thread's leases

    int beatIntervalMs() const { return heartbeatIntervalMs > 0 ? heartbeatIntervalMs : heartbeatTimeoutMs / 2; }

    // How long the user had been idle when the application last said, and
    // when (the library's clock); -1: never said. Set from any thread.
    std::atomic<int64_t> idleSeconds{-1};
    std::atomic<int64_t> idleToldAtMs{0};

    // NIVRALIC_OK while held, then what ended it.
    std::atomic<int> status{NIVRALIC_OK};
    // Under the heartbeat thread's mutex.
    bool releaseRequested = false;
    bool inHeartbeats = false;
};

} // namespace nivralic

struct nivralic_client {
    std::shared_ptr<nivralic::ClientState> state;
};

struct nivralic_lease {
    std::shared_ptr<nivralic::LeaseState> state;
};
