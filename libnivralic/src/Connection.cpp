#include "Connection.h"

#include "nivralic/nivralic.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace nivralic {

namespace {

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

std::string Server::text() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

TlsSettings::~TlsSettings()
{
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
    std::shared_ptr<TlsSettings> settings(new TlsSettings(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (caFile ? SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1
               : SSL_CTX_set_default_verify_paths(context) != 1) {
        error = std::string("CA ") + (caFile ? caFile : "(the system's)") + " does not read: " + openSslErrors();
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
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

Connection::~Connection()
{
    SSL_free(m_ssl);
    closeSocket(m_socket);
}

std::unique_ptr<Connection> Connection::open(const Server &server, const TlsSettings *tls, int64_t deadlineMs,
                                             int cancelFd, int &code, std::string &error)
{
    bool cancelled = false;
    const Socket socket = connectSocket(server.host, server.port, deadlineMs, cancelFd, error, cancelled);
    if (socket == noSocket) {
        code = cancelled ? NIVRALIC_CANCELLED : NIVRALIC_CONNECT_FAILED;
        return nullptr;
    }
    std::unique_ptr<Connection> connection(new Connection(server, socket));
    if (server.tls) {
        code = tls ? connection->handshake(*tls, deadlineMs, cancelFd, error) : NIVRALIC_TLS_FAILED;
        if (!tls)
            error = "no TLS settings";
        if (code != NIVRALIC_OK)
            return nullptr;
    }
    code = NIVRALIC_OK;
    return connection;
}

int Connection::handshake(const TlsSettings &tls, int64_t deadlineMs, int cancelFd, std::string &error)
{
    ERR_clear_error();
    m_ssl = SSL_new(tls.context());
    if (!m_ssl || SSL_set_fd(m_ssl, static_cast<int>(m_socket)) != 1) {
        error = "TLS: " + openSslErrors();
        return NIVRALIC_TLS_FAILED;
    }
    // An address is checked against the certificate's addresses, a name
    // against its names; only a name goes out as SNI.
    X509_VERIFY_PARAM *verify = SSL_get0_param(m_ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(verify, m_server.host.c_str()) != 1) {
        ERR_clear_error();
        SSL_set1_host(m_ssl, m_server.host.c_str());
        SSL_set_tlsext_host_name(m_ssl, m_server.host.c_str());
    }
    for (;;) {
        const int result = SSL_connect(m_ssl);
        if (result == 1)
            return NIVRALIC_OK;
        const int reason = SSL_get_error(m_ssl, result);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            const long verified = SSL_get_verify_result(m_ssl);
            error = m_server.text() + ": TLS handshake failed: "
                + (verified != X509_V_OK ? X509_verify_cert_error_string(verified) : openSslErrors());
            return NIVRALIC_TLS_FAILED;
        }
        const WaitEnd end = waitFor(m_socket, reason == SSL_ERROR_WANT_WRITE, deadlineMs, cancelFd);
        if (end != WaitEnd::Ready) {
            error = m_server.text() + ": TLS handshake timed out";
            return end == WaitEnd::Cancelled ? NIVRALIC_CANCELLED : NIVRALIC_TIMED_OUT;
        }
    }
}

IoResult Connection::send(const std::string &bytes)
{
    m_unsent += bytes;
    return flush();
}

IoResult Connection::flush()
{
    while (!m_unsent.empty()) {
        size_t sent = 0;
        if (m_ssl) {
            ERR_clear_error();
            const int done = SSL_write(m_ssl, m_unsent.data(), static_cast<int>(m_unsent.size()));
            if (done <= 0) {
                const int reason = SSL_get_error(m_ssl, done);
                return reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ ? IoResult::WouldBlock
                                                                                       : IoResult::Failed;
            }
            sent = static_cast<size_t>(done);
        } else {
            const IoResult result = sendSome(m_socket, m_unsent.data(), m_unsent.size(), sent);
            m_unsent.erase(0, sent);
            if (result != IoResult::Done)
                return result;
            continue;
        }
        m_unsent.erase(0, sent);
    }
    return IoResult::Done;
}

IoResult Connection::receive()
{
    std::string &into = m_reader.buffer();
    if (!m_ssl)
        return receiveSome(m_socket, into, AnswerReader::bufferLimit + 1);
    bool got = false;
    char chunk[4096];
    while (into.size() <= AnswerReader::bufferLimit) {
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
        if (got)
            return IoResult::Done;
        return reason == SSL_ERROR_ZERO_RETURN ? IoResult::Closed : IoResult::Failed;
    }
    return IoResult::Done;
}

int Connection::sendAll(const std::string &bytes, int64_t deadlineMs, int cancelFd, std::string &error)
{
    IoResult result = send(bytes);
    while (result == IoResult::WouldBlock) {
        const WaitEnd end = waitFor(m_socket, true, deadlineMs, cancelFd);
        if (end != WaitEnd::Ready) {
            error = m_server.text() + ": sending timed out";
            return end == WaitEnd::Cancelled ? NIVRALIC_CANCELLED : NIVRALIC_TIMED_OUT;
        }
        result = flush();
    }
    if (result != IoResult::Done) {
        error = m_server.text() + ": the connection broke while sending";
        return NIVRALIC_CONNECTION_LOST;
    }
    return NIVRALIC_OK;
}

int Connection::readAnswer(Answer &answer, int64_t deadlineMs, int cancelFd, std::string &error)
{
    for (;;) {
        switch (m_reader.next(answer, error)) {
        case AnswerReader::Result::Complete:
            return NIVRALIC_OK;
        case AnswerReader::Result::Bad:
            error = m_server.text() + ": " + error;
            return NIVRALIC_BAD_ANSWER;
        case AnswerReader::Result::Incomplete:
            break;
        }
        const IoResult result = receive();
        if (result == IoResult::Closed || result == IoResult::Failed) {
            error = m_server.text() + ": the server closed the connection without a whole answer";
            return NIVRALIC_CONNECTION_LOST;
        }
        if (result == IoResult::WouldBlock) {
            const WaitEnd end = waitFor(m_socket, false, deadlineMs, cancelFd);
            if (end != WaitEnd::Ready) {
                error = m_server.text() + ": no answer in time";
                return end == WaitEnd::Cancelled ? NIVRALIC_CANCELLED : NIVRALIC_TIMED_OUT;
            }
        }
    }
}

} // namespace nivralic
