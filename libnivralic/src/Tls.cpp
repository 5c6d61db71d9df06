/*
 * Runs the client side of TLS through OpenSSL on sockets that do not block. TlsSettings::load()
 * builds one context from the CA, certificate and key, and TlsSession::handshake() makes a session
 * from it for a connected socket. After that read() and write() translate OpenSSL's wish to wait
 * into IoResult::WouldBlock, leaving the waiting to the caller. OpenSSL keeps its errors in a
 * queue per thread, so the queue is cleared before operations whose outcome is judged by it.
 */
#include "Tls.h"

#include "nivralic/nivralic.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace nivralic {

namespace {

// Takes the calling thread's queued errors off, oldest first, and joins them with "; ". The queue
// is empty afterwards, so a second call would give "unknown error".
std::string openSslErrors()
{
    std::string texts;
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        texts += (texts.empty() ? "" : "; ") + std::string(text);
    }
    return texts.empty() ? "unknown error" : texts;
}

} // namespace

TlsSettings::~TlsSettings()
{
    // Drops this object's reference; OpenSSL counts the sessions made from the context too, so it
    // lives until the last of them is freed.
    SSL_CTX_free(m_context);
}

std::shared_ptr<TlsSettings> TlsSettings::load(const char *caFile, const char *certFile, const char *keyFile,
                                               std::string &error)
{
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        error = "TLS: " + openSslErrors();
        return nullptr;
    }
    // The settings own the context from here on, so the early returns below free it.
    std::shared_ptr<TlsSettings> settings(new TlsSettings(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A partial write lets SSL_write return after some of the data, and a moving buffer lets the
    // retry come from another address, as when the caller's string has been reallocated.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (caFile ? SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1
               : SSL_CTX_set_default_verify_paths(context) != 1) {
        error = std::string("CA ") + (caFile ? caFile : "(the system's)") + " does not read: " + openSslErrors();
        return nullptr;
    }
    // Makes the handshake itself fail when the server's certificate does not verify.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // The certificate and key come as a pair or not at all. One alone is refused before OpenSSL
    // sees it, and the error may then end in "unknown error".
    if (certFile || keyFile) {
        if (!certFile || !keyFile || SSL_CTX_use_certificate_chain_file(context, certFile) != 1
            || SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1
            || SSL_CTX_check_private_key(context) != 1) {
            error = "the client certificate and key do not read or do not match: " + openSslErrors();
            return nullptr;
        }
    }
    return settings;
}

TlsSession::~TlsSession()
{
    // Frees the session without closing the socket, since SSL_set_fd leaves the descriptor with
    // its owner; no closing alert is sent either.
    SSL_free(m_ssl);
}

std::unique_ptr<TlsSession> TlsSession::handshake(const TlsSettings &tls, Socket socket, const std::string &host,
                                                  const std::string &serverText, int64_t deadlineMs, Socket cancel,
                                                  int &code, std::string &error)
{
    ERR_clear_error();
    // Set up front so that the early returns need to fill in only error; success and an ended wait
    // overwrite it.
    code = NIVRALIC_TLS_FAILED;
    SSL *ssl = SSL_new(tls.context());
    if (!ssl) {
        error = "TLS: " + openSslErrors();
        return nullptr;
    }
    std::unique_ptr<TlsSession> session(new TlsSession(ssl));
    if (SSL_set_fd(ssl, static_cast<int>(socket)) != 1) {
        error = "TLS: " + openSslErrors();
        return nullptr;
    }
    // An address is checked against the certificate's addresses, a name
    // against its names; only a name goes out as SNI.
    X509_VERIFY_PARAM *verify = SSL_get0_param(ssl);
    // Doubles as the test for an address: it fails on a name and leaves an error in the queue,
    // which must go before SSL_get_error looks there.
    if (X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str()) != 1) {
        ERR_clear_error();
        SSL_set1_host(ssl, host.c_str());
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    for (;;) {
        // Called again after each wait, it goes on where the handshake stopped.
        const int result = SSL_connect(ssl);
        if (result == 1) {
            code = NIVRALIC_OK;
            return session;
        }
        const int reason = SSL_get_error(ssl, result);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            // A failed certificate check has its own text, such as an expired certificate, which
            // tells more than the queue's general error.
            const long verified = SSL_get_verify_result(ssl);
            error = serverText + ": TLS handshake failed: "
                + (verified != X509_V_OK ? X509_verify_cert_error_string(verified) : openSslErrors());
            return nullptr;
        }
        const WaitEnd end = waitFor(socket, reason == SSL_ERROR_WANT_WRITE, deadlineMs, cancel);
        if (end != WaitEnd::Ready) {
            error = serverText + ": TLS handshake timed out";
            code = end == WaitEnd::Cancelled ? NIVRALIC_CANCELLED : NIVRALIC_TIMED_OUT;
            return nullptr;
        }
    }
}

// After WouldBlock nothing counts as sent, and OpenSSL expects the next call to offer the same
// bytes again. size must fit an int.
IoResult TlsSession::write(const char *data, size_t size, size_t &sent)
{
    ERR_clear_error();
    sent = 0;
    const int done = SSL_write(m_ssl, data, static_cast<int>(size));
    if (done > 0) {
        sent = static_cast<size_t>(done);
        return IoResult::Done;
    }
    const int reason = SSL_get_error(m_ssl, done);
    // Either direction can be wanted, because TLS may need to read protocol messages before it can
    // write.
    return reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ ? IoResult::WouldBlock : IoResult::Failed;
}

// Reads until OpenSSL has no more, which also empties what it has decrypted and buffered; waiting
// on the socket would not announce those bytes. limit is looked at before each chunk.
IoResult TlsSession::read(std::string &into, size_t limit)
{
    bool got = false;
    char chunk[4096];
    while (into.size() < limit) {
        ERR_clear_error();
        const int size = SSL_read(m_ssl, chunk, sizeof chunk);
        if (size > 0) {
            into.append(chunk, static_cast<size_t>(size));
            got = true;
            continue;
        }
        const int reason = SSL_get_error(m_ssl, size);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
            return got ? IoResult::Done : IoResult::WouldBlock;
        // What came before the end or the error is handed over first, as Done.
        if (got)
            return IoResult::Done;
        // Closed means the peer said goodbye with a TLS closing alert; a connection that just
        // breaks off is Failed.
        return reason == SSL_ERROR_ZERO_RETURN ? IoResult::Closed : IoResult::Failed;
    }
    return IoResult::Done;
}

void endThreadTls()
{
    OPENSSL_thread_stop();
}

} // namespace nivralic
