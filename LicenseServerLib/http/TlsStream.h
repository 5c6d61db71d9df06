#pragma once

#include "http/ByteStream.h"

#include <QByteArray>
#include <QIODevice>

#include <memory>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace LicenseServer {

// TLS settings, TLS 1.2 and 1.3 only; for 1.2, forward-secret AEAD suites
// only.
class TlsContext {
public:
    ~TlsContext();
    // A listener's: certificate chain and key (PEM); with a client CA,
    // clients must show a certificate it issued.
    static std::unique_ptr<TlsContext> load(const QString &certificateFile, const QString &keyFile,
                                            const QString &clientCaFile, QString &errorText);
    // A client's: servers must show a certificate for the name or address
    // dialled, issued by the CA (none: the system's CAs); with a certificate
    // and key, the client shows them when asked.
    static std::unique_ptr<TlsContext> loadClient(const QString &caFile, const QString &certificateFile,
                                                  const QString &keyFile, QString &errorText);
    bool isClient() const { return m_client; }
    SSL *newSession() const;

private:
    TlsContext(SSL_CTX *context, bool client) : m_context(context), m_client(client) {}
    SSL_CTX *m_context;
    bool m_client;
};

// One side of a TLS connection over another byte stream: the handshake,
// then plain bytes to the HTTP codec as any stream gives them. Records
// travel through memory, so the transport may hold bytes already (after a
// PROXY header) and a scripted stream can stand in for the socket.
class TlsStream : public QIODevice, public ByteStream {
public:
    // With a client context, serverName is the host name or address dialled:
    // the server's certificate must be for it.
    TlsStream(ByteStream &transport, const TlsContext &context, const QString &serverName = QString());
    ~TlsStream() override;

    // By deadlineMs on the transport's clock; false with errorText() set.
    bool handshake(qint64 deadlineMs);
    // The client certificate's subject (RFC 2253), or empty without one.
    QString peerCertificateSubject() const override;

    // QIODevice
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_plain.size(); }
    qint64 bytesToWrite() const override { return m_transport.device().bytesToWrite(); }
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override { return m_transport.device().waitForBytesWritten(msecs); }

    // ByteStream
    QIODevice &device() override { return *this; }
    // A close_notify from the peer ends the connection as its FIN would.
    bool isConnected() const override { return !m_failed && !m_closedByPeer && m_transport.isConnected(); }
    bool closedByPeer() const override { return m_closedByPeer || m_transport.closedByPeer(); }
    QString errorText() const override { return m_error.isEmpty() ? m_transport.errorText() : m_error; }
    QString peerAddress() const override { return m_transport.peerAddress(); }
    quint16 peerPort() const override { return m_transport.peerPort(); }
    void interrupt() override { m_transport.interrupt(); }
    // The records go through memory: the engine never sees the transport's
    // end, and can still write.
    void endReading() override { m_transport.endReading(); }
    bool receiveNow() override;
    bool flushNow() override { return !m_failed && m_transport.flushNow(); }
    int descriptor() const override { return m_transport.descriptor(); }
    void settle() override;
    qint64 nowMs() const override { return m_transport.nowMs(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    // Hands what the transport has, after waiting up to msecs for some, to
    // the TLS engine; false when nothing came.
    bool feedIncoming(int msecs);
    // Hands what the transport holds now to the engine.
    bool feedWhatCame();
    // Moves the engine's records to the transport.
    bool flushOutgoing();
    void releaseHandshakeBuffers();
    // Decrypts what the engine holds into m_plain; true when any came.
    bool decrypt();
    void fail(const QString &what);

    ByteStream &m_transport;
    SSL *m_ssl;
    QByteArray m_plain;
    bool m_failed = false;
    bool m_closedByPeer = false;
    QString m_error;
};

} // namespace LicenseServer
