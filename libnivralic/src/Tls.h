// TLS over a connected socket that never blocks: the client's settings (its
// CA, certificate and key) and one session per connection. Tls.cpp is the
// OpenSSL build; TlsUnavailable.cpp stands in where the library is built
// without OpenSSL, and every https:// server then fails with the reason.
#pragma once

#include "Platform.h"

#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace nivralic {

class TlsSettings {
public:
    ~TlsSettings();
    // Null with error set when a file does not read.
    static std::shared_ptr<TlsSettings> load(const char *caFile, const char *certFile, const char *keyFile,
                                             std::string &error);
    SSL_CTX *context() const { return m_context; }

private:
    explicit TlsSettings(SSL_CTX *context) : m_context(context) {}
    SSL_CTX *m_context;
};

class TlsSession {
public:
    ~TlsSession();
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    // Shakes hands on socket and checks the certificate against host (a
    // name or an address); null with code and error set. serverText names
    // the server in errors.
    static std::unique_ptr<TlsSession> handshake(const TlsSettings &tls, Socket socket, const std::string &host,
                                                 const std::string &serverText, int64_t deadlineMs, Socket cancel,
                                                 int &code, std::string &error);
    // What the session takes now; sent is how much.
    IoResult write(const char *data, size_t size, size_t &sent);
    // What has come, appended to into up to limit.
    IoResult read(std::string &into, size_t limit);

private:
    explicit TlsSession(SSL *ssl) : m_ssl(ssl) {}
    SSL *m_ssl;
};

// Frees what TLS keeps for the calling thread (its error queue, its random
// generators); called by a thread that is about to end.
void endThreadTls();

} // namespace nivralic
