#pragma once

namespace LicenseServer {

// Wakes whoever waits for a seat: a thread blocked on its connection, or
// the event loop that watches a waiting connection. Rung from any thread,
// under the seat pool's lock: ring() must be quick and take no other lock
// that is held while calling into the pool.
class Wakeup {
public:
    virtual void ring() = 0;

protected:
    ~Wakeup() = default;
};

} // namespace LicenseServer
