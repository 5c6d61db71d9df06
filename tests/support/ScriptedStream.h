#pragma once

#include "http/ByteStream.h"

#include <QByteArray>
#include <QIODevice>

#include <functional>
#include <map>

// An in-memory connection with a clock of its own: bytes arrive at scripted
// moments, and a wait moves the clock on to the next arrival instead of
// sleeping. Drives the reader, the writer and the lease without a socket.
class ScriptedStream : public QIODevice, public LicenseServer::ByteStream {
public:
    ScriptedStream();

    // Bytes the peer sends at atMs on the stream's clock (0 = at once).
    ScriptedStream &sendAt(qint64 atMs, const QByteArray &bytes);
    // The peer closes the connection at atMs.
    ScriptedStream &closeAt(qint64 atMs);
    // Writes fail from this moment on.
    ScriptedStream &failWritesFrom(qint64 atMs);

    QByteArray written() const { return m_written; }
    // Called after every write that succeeded, to look at the world mid-exchange.
    void setOnWrite(std::function<void()> onWrite) { m_onWrite = std::move(onWrite); }

    // QIODevice
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int) override { return true; }

    // ByteStream
    QIODevice &device() override { return *this; }
    bool isConnected() const override;
    bool closedByPeer() const override { return !isConnected(); }
    QString errorText() const override;
    QString peerAddress() const override { return QStringLiteral("10.0.0.7"); }
    quint16 peerPort() const override { return 40000; }
    qint64 nowMs() const override { return m_now; }
    // The connection breaks now, as a socket shut down from another thread.
    void interrupt() override { m_closeAt = m_now; }
    // Reading ends now, as after the peer's close; writing goes on.
    void endReading() override { m_readingEnded = true; }
    // As a socket watched by a loop: what is due now is delivered, and
    // writes never wait.
    bool receiveNow() override;
    bool flushNow() override { return true; }

    // For a test that plays the loop: when the next arrival or the close
    // comes (now once reading ended; -1: nothing more), and moving there.
    qint64 nextEventMs() const;
    void advanceTo(qint64 atMs) { m_now = qMax(m_now, atMs); }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    // Delivers what is due at the current time.
    void arrive() const;

    qint64 m_now = 0;
    mutable std::multimap<qint64, QByteArray> m_arrivals;
    qint64 m_closeAt = -1;
    bool m_readingEnded = false;
    qint64 m_failWritesFrom = -1;
    mutable QByteArray m_received;
    QByteArray m_written;
    std::function<void()> m_onWrite;
};
