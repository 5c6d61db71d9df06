#pragma once

#include "http/ByteStream.h"

#include <QByteArray>
#include <QIODevice>

#include <sys/socket.h>

namespace LicenseServer {

// Waits up to msecs (forever when negative) for the poll events on the
// descriptor, through interruptions by signals; false on time-out or error.
bool pollFor(int descriptor, short events, int msecs);

// A connected TCP socket used with blocking calls on its worker's thread,
// straight on its descriptor, which it does not own; it turns on TCP
// keep-alive. A client that shuts down
// its sending side after a complete request still gets its answer: the end of
// the peer's data ends reading, not writing.
class SocketStream : public QIODevice, public ByteStream {
public:
    // Read on the stack: a lease's thread keeps every stack page its
    // heartbeats touch, and a heartbeat is a few hundred bytes.
    static constexpr int receiveChunk = 2048;

    explicit SocketStream(int descriptor);

    // False when the descriptor is no connected socket (the peer may be gone
    // already); errorText() then says why.
    bool isValid() const { return m_valid; }

    // QIODevice: reads come from what the last wait received; writes that the
    // kernel cannot take at once are kept and sent by waitForBytesWritten.
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;

    // ByteStream
    QIODevice &device() override { return *this; }
    bool isConnected() const override;
    bool closedByPeer() const override { return m_closedByPeer; }
    QString errorText() const override;
    QString peerAddress() const override { return m_peerAddress; }
    quint16 peerPort() const override { return m_peerPort; }
    void interrupt() override;
    void endReading() override;
    bool receiveNow() override;
    bool flushNow() override { return !m_failed && sendPending(); }
    int descriptor() const override { return m_descriptor; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    // One receive into the read buffer; false at the end of the peer's data
    // or on an error.
    bool receive(int flags = MSG_DONTWAIT);
    bool receiveWaiting(int msecs);
    bool isBlocking();
    // Sends what the kernel takes now; false on an error.
    qint64 sendNow(const char *data, qint64 size);
    bool sendPending();
    void failWith(int error);

    int m_descriptor;
    // The first wait reads before it waits: a new connection's request is
    // usually in already (the listener defers each connection until then).
    bool m_waitedBefore = false;
    // Whether long waits may be blocking receives, known from the first one.
    enum class Blocking { Unknown, Yes, No } m_blocking = Blocking::Unknown;
    // The socket's receive time-out, in seconds.
    int m_receiveTimeoutSeconds = 0;
    bool m_valid = false;
    bool m_closedByPeer = false;
    bool m_failed = false;
    QString m_errorText;
    QString m_peerAddress;
    quint16 m_peerPort = 0;
    QByteArray m_readBuffer;
    // What the socket has not taken yet starts at m_writeOffset: sending a
    // large answer in pieces moves no bytes.
    QByteArray m_writeBuffer;
    int m_writeOffset = 0;
};

} // namespace LicenseServer
