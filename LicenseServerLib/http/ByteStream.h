#pragma once

#include "base/ThreadWakeup.h"

#include <QIODevice>
#include <QString>

namespace LicenseServer {

// What a stream says when the peer closed the connection: the text a Qt
// socket gives for it.
extern const char *const remoteClosedText;

// What an HttpConnection reads from and writes to: a byte device plus the few
// facts of a socket that the reader, the writer and the lease need. The real
// socket is one (SocketStream); tests script others in memory.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Blocking use: bytesAvailable, read, write, bytesToWrite and the two waits.
    virtual QIODevice &device() = 0;
    virtual bool isConnected() const = 0;
    // True when the connection ended because the peer closed it.
    virtual bool closedByPeer() const = 0;
    virtual QString errorText() const = 0;
    virtual QString peerAddress() const = 0;
    virtual quint16 peerPort() const = 0;
    // "address:port" of the peer, for log lines.
    QString peerText() const;
    // The subject of the certificate the peer showed over TLS, or empty.
    virtual QString peerCertificateSubject() const { return QString(); }
    // Callable from any thread while the stream lives: ends a blocking read
    // or write at once, as if the connection broke.
    virtual void interrupt() {}
    // Callable from any thread while the stream lives: ends a blocking read
    // at once, as if the peer had closed; what is written after still goes
    // out, so a last answer can follow.
    virtual void endReading() {}
    // From now on the connection stays open for long with little to carry
    // (a held lease): let go of what can be made again when it is needed.
    virtual void settle() {}
    // For a stream watched by an event loop, which never blocks on it:
    // receiveNow takes what the connection has now into the device (false
    // when nothing came: none there, the peer closed or the connection
    // broke), and flushNow sends what the device still holds as far as the
    // connection takes it (false once the connection failed). Neither ever
    // waits; a stream without a socket has neither.
    virtual bool receiveNow() { return false; }
    virtual bool flushNow() { return false; }
    // The socket under the stream, to wait on; -1 when there is none.
    virtual int descriptor() const { return -1; }
    // Waits while the connection is quiet: until the peer sends or closes
    // (Readable), wakeup rings, or msecs pass.
    ThreadWakeup::WaitEnd waitForPeer(int msecs, ThreadWakeup &wakeup);
    // Milliseconds of a monotonic clock; a scripted stream keeps its own time.
    virtual qint64 nowMs() const;
};

} // namespace LicenseServer
