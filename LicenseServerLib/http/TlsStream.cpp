#include "http/TlsStream.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace LicenseServer {

namespace {

// For TLS 1.2, forward secrecy and AEAD only (TLS 1.3 has nothing else).
constexpr char tls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Requests and heartbeats are small: a lease's thread keeps every stack page
// it ever touched, so reads go in small pieces.
constexpr int readChunk = 2048;

QString openSslErrors()
{
    QStringList texts;
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        texts << QString::fromLatin1(text);
    }
    return texts.isEmpty() ? QStringLiteral("unknown error") : texts.join(QStringLiteral("; "));
}

} // namespace

TlsContext::~TlsContext()
{
    SSL_CTX_free(m_context);
}

std::unique_ptr<TlsContext> TlsContext::load(const QString &certificateFile, const QString &keyFile,
                                             const QString &clientCaFile, QString &errorText)
{
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    std::unique_ptr<TlsContext> tls(new TlsContext(context, false));
    const QByteArray certificate = QFile::encodeName(certificateFile);
    const QByteArray key = QFile::encodeName(keyFile);
    if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1
        || SSL_CTX_set_cipher_list(context, tls12Ciphers) != 1) {
        errorText = QStringLiteral("TLS: %1").arg(openSslErrors());
        return nullptr;
    }
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A lease's connection is idle between heartbeats: it keeps no record
    // buffers meanwhile.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    // Clients keep one connection for a lease, or are a new process each
    // time: session tickets would only cost every handshake their making.
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    if (SSL_CTX_use_certificate_chain_file(context, certificate.constData()) != 1) {
        errorText = QStringLiteral("'tlsCertificate' %1 does not read: %2").arg(certificateFile, openSslErrors());
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, key.constData(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(context) != 1) {
        errorText = QStringLiteral("'tlsKey' %1 does not read or does not match the certificate: %2")
                        .arg(keyFile, openSslErrors());
        return nullptr;
    }
    if (!clientCaFile.isEmpty()) {
        const QByteArray ca = QFile::encodeName(clientCaFile);
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca.constData());
        if (!names || SSL_CTX_load_verify_locations(context, ca.constData(), nullptr) != 1) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            errorText = QStringLiteral("'tlsClientCA' %1 does not read: %2").arg(clientCaFile, openSslErrors());
            return nullptr;
        }
        SSL_CTX_set_client_CA_list(context, names);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return tls;
}

std::unique_ptr<TlsContext> TlsContext::loadClient(const QString &caFile, const QString &certificateFile,
                                                   const QString &keyFile, QString &errorText)
{
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    std::unique_ptr<TlsContext> tls(new TlsContext(context, true));
    if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1
        || SSL_CTX_set_cipher_list(context, tls12Ciphers) != 1) {
        errorText = QStringLiteral("TLS: %1").arg(openSslErrors());
        return nullptr;
    }
    const QByteArray ca = QFile::encodeName(caFile);
    if (caFile.isEmpty() ? SSL_CTX_set_default_verify_paths(context) != 1
                         : SSL_CTX_load_verify_locations(context, ca.constData(), nullptr) != 1) {
        errorText = QStringLiteral("CA %1 does not read: %2").arg(caFile, openSslErrors());
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (!certificateFile.isEmpty()) {
        const QByteArray certificate = QFile::encodeName(certificateFile);
        const QByteArray key = QFile::encodeName(keyFile);
        if (SSL_CTX_use_certificate_chain_file(context, certificate.constData()) != 1
            || SSL_CTX_use_PrivateKey_file(context, key.constData(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_check_private_key(context) != 1) {
            errorText = QStringLiteral("certificate %1 with key %2 does not read: %3")
                            .arg(certificateFile, keyFile, openSslErrors());
            return nullptr;
        }
    }
    return tls;
}

SSL *TlsContext::newSession() const
{
    return SSL_new(m_context);
}

TlsStream::TlsStream(ByteStream &transport, const TlsContext &context, const QString &serverName)
    : m_transport(transport), m_ssl(context.newSession())
{
    // The engine owns both memory buffers from here on.
    SSL_set_bio(m_ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    if (context.isClient()) {
        const QByteArray name = serverName.toUtf8();
        X509_VERIFY_PARAM *verify = SSL_get0_param(m_ssl);
        // An address is checked against the certificate's addresses, a name
        // against its names; only a name goes out as SNI.
        if (X509_VERIFY_PARAM_set1_ip_asc(verify, name.constData()) != 1) {
            ERR_clear_error();
            SSL_set1_host(m_ssl, name.constData());
            SSL_set_tlsext_host_name(m_ssl, name.constData());
        }
        SSL_set_connect_state(m_ssl);
    } else {
        SSL_set_accept_state(m_ssl);
    }
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

TlsStream::~TlsStream()
{
    SSL_free(m_ssl);
}

bool TlsStream::handshake(qint64 deadlineMs)
{
    ERR_clear_error();
    for (;;) {
        const int result = SSL_do_handshake(m_ssl);
        if (!flushOutgoing())
            return false;
        if (result == 1) {
            releaseHandshakeBuffers();
            return true;
        }
        if (SSL_get_error(m_ssl, result) != SSL_ERROR_WANT_READ) {
            const long verified = SSL_get_verify_result(m_ssl);
            fail(QStringLiteral("TLS handshake failed: %1%2")
                     .arg(openSslErrors(), verified == X509_V_OK ? QString()
                                                                 : QStringLiteral(" (%1)").arg(QString::fromLatin1(
                                                                       X509_verify_cert_error_string(verified)))));
            return false;
        }
        const qint64 remaining = deadlineMs - nowMs();
        if (remaining <= 0) {
            fail(QStringLiteral("TLS handshake timed out"));
            return false;
        }
        if (!feedIncoming(static_cast<int>(remaining))) {
            if (!m_failed)
                fail(m_transport.closedByPeer() ? QStringLiteral("connection closed during the TLS handshake")
                                                : QStringLiteral("TLS handshake timed out"));
            return false;
        }
    }
}

// A lease's thread serves that one connection for as long as the lease
// is held: OpenSSL's state for the thread (its random generators, made by the
// handshake, and its error queue) is made again should it be needed.
void TlsStream::settle()
{
    OPENSSL_thread_stop();
}

QString TlsStream::peerCertificateSubject() const
{
    X509 *certificate = SSL_get1_peer_certificate(m_ssl);
    if (!certificate)
        return QString();
    BIO *out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char *data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    const QString subject = QString::fromUtf8(data, static_cast<int>(size));
    BIO_free(out);
    X509_free(certificate);
    return subject;
}

bool TlsStream::waitForReadyRead(int msecs)
{
    const qint64 deadline = msecs < 0 ? -1 : nowMs() + msecs;
    while (m_plain.isEmpty()) {
        if (decrypt())
            return true;
        if (m_failed || m_closedByPeer)
            return false;
        const qint64 remaining = deadline < 0 ? -1 : deadline - nowMs();
        if (deadline >= 0 && remaining <= 0)
            return false;
        if (!feedIncoming(static_cast<int>(remaining)))
            return false;
    }
    return true;
}

// What the transport has now goes to the engine, and out of it what it
// decrypts; records the engine answers with go out as far as they can.
bool TlsStream::receiveNow()
{
    m_transport.receiveNow();
    if (m_transport.device().bytesAvailable() > 0 && !feedWhatCame()) {
        fail(QStringLiteral("TLS read failed: %1").arg(openSslErrors()));
        return false;
    }
    return decrypt();
}

qint64 TlsStream::readData(char *data, qint64 maxSize)
{
    const int size = static_cast<int>(qMin<qint64>(maxSize, m_plain.size()));
    memcpy(data, m_plain.constData(), static_cast<size_t>(size));
    m_plain.remove(0, size);
    return size;
}

qint64 TlsStream::writeData(const char *data, qint64 size)
{
    if (m_failed)
        return -1;
    qint64 done = 0;
    while (done < size) {
        const int piece = static_cast<int>(qMin<qint64>(size - done, 1 << 20));
        ERR_clear_error();
        if (SSL_write(m_ssl, data + done, piece) != piece) {
            fail(QStringLiteral("TLS write failed: %1").arg(openSslErrors()));
            return -1;
        }
        done += piece;
        if (!flushOutgoing())
            return -1;
    }
    return size;
}

bool TlsStream::feedIncoming(int msecs)
{
    QIODevice &in = m_transport.device();
    if (in.bytesAvailable() == 0 && !in.waitForReadyRead(msecs))
        return false;
    return feedWhatCame();
}

bool TlsStream::feedWhatCame()
{
    QIODevice &in = m_transport.device();
    const QByteArray bytes = in.read(in.bytesAvailable());
    return BIO_write(SSL_get_rbio(m_ssl), bytes.constData(), bytes.size()) == bytes.size();
}

// The memory buffers keep the room of the largest handshake flight (the
// certificate chain); empty ones take their place. Bytes the client sent
// after its handshake stay where they are.
void TlsStream::releaseHandshakeBuffers()
{
    SSL_set0_wbio(m_ssl, BIO_new(BIO_s_mem()));
    if (BIO_ctrl_pending(SSL_get_rbio(m_ssl)) == 0)
        SSL_set0_rbio(m_ssl, BIO_new(BIO_s_mem()));
}

// Straight from the engine's buffer, which is then emptied.
bool TlsStream::flushOutgoing()
{
    BIO *out = SSL_get_wbio(m_ssl);
    char *records = nullptr;
    const long size = BIO_get_mem_data(out, &records);
    if (size <= 0)
        return true;
    const bool written = m_transport.device().write(records, size) == size;
    (void)BIO_reset(out);
    if (!written)
        fail(QStringLiteral("Socket connection broken while sending, error: %1").arg(m_transport.errorText()));
    return written;
}

bool TlsStream::decrypt()
{
    char buffer[readChunk];
    bool got = false;
    ERR_clear_error();
    for (;;) {
        const int size = SSL_read(m_ssl, buffer, sizeof buffer);
        if (size > 0) {
            m_plain.append(buffer, size);
            got = true;
            continue;
        }
        const int error = SSL_get_error(m_ssl, size);
        if (error == SSL_ERROR_ZERO_RETURN) {
            m_closedByPeer = true;
            m_error = QString::fromLatin1(remoteClosedText);
        }
        else if (error != SSL_ERROR_WANT_READ)
            fail(QStringLiteral("TLS read failed: %1").arg(openSslErrors()));
        break;
    }
    // Reading may answer the peer (a key update, an alert).
    return flushOutgoing() && got;
}

void TlsStream::fail(const QString &what)
{
    m_failed = true;
    m_error = what;
}

} // namespace LicenseServer
