#pragma once

#include <QtGlobal>

#include <functional>

namespace LicenseServer {

// What goes on using a connection after the handler of its request returned
// (a held lease, a client waiting in line): an event loop watches the
// connection for it, and calls it when the connection has something, when
// its time runs out, when it is rung, and once at its end. Every call but
// work() and finish() comes on the loop and must never block.
class ConnectionTenant {
public:
    // What the connection is to be watched for next; Work: call work() off
    // the loop first; Nothing: the end, finish() follows.
    enum class Wait { Readable, Writable, Work, Nothing };

    virtual ~ConnectionTenant() = default;

    // Called each time the connection comes to the loop: first, and after
    // every work() that went on. ring, callable from any thread as long as
    // the tenant lives, has the loop call rung() soon.
    virtual Wait begin(const std::function<void()> &ring) = 0;
    // The connection has bytes, or its peer closed or broke it.
    virtual Wait readable() = 0;
    // The connection takes bytes again, after a Writable.
    virtual Wait writable() = 0;
    // Someone rang, while the connection was watched for Readable.
    virtual Wait rung() = 0;
    // The time of deadlineMs() ran out: Work or Nothing.
    virtual Wait timedOut() = 0;
    // When the tenant gives up waiting, on the clock of nowMs().
    virtual qint64 deadlineMs() const = 0;
    virtual qint64 nowMs() const = 0;
    // Off the loop, where it may block: what a Work asked for; false when
    // that ended it (finish() follows), true to go back to the loop.
    virtual bool work() = 0;
    // Off the loop, where it may block: what the end takes. The connection
    // is closed after it.
    virtual void finish() = 0;
};

} // namespace LicenseServer
