#pragma once

#include <QtGlobal>

namespace LicenseServer {

// What goes on using a connection after the handler of its request returned
// (a held lease): an event loop watches the connection for it, and calls it
// when the connection has something, when its time runs out, and once at its
// end. Every call but finish() comes on the loop and must never block.
class ConnectionTenant {
public:
    // What the connection is to be watched for next.
    enum class Wait { Readable, Writable, Nothing };

    virtual ~ConnectionTenant() = default;

    // Called once, on the loop, before anything else: the first wait.
    virtual Wait begin() = 0;
    // The connection has bytes, or its peer closed or broke it.
    virtual Wait readable() = 0;
    // The connection takes bytes again, after a Writable.
    virtual Wait writable() = 0;
    // The time of deadlineMs() ran out; nothing follows but finish().
    virtual void timedOut() = 0;
    // When the tenant gives up waiting, on the clock of nowMs().
    virtual qint64 deadlineMs() const = 0;
    virtual qint64 nowMs() const = 0;
    // After Nothing or timedOut(), off the loop, where it may block: what
    // the end takes. The connection is closed after it.
    virtual void finish() = 0;
};

} // namespace LicenseServer
