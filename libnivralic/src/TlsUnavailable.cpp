// The library built without OpenSSL: plain connections only.
#include "Tls.h"

#include "nivralic/nivralic.h"

namespace nivralic {

namespace {
// Shared by load() and handshake(), so both give the same reason.
const char unavailable[] = "this build of libnivralic has no TLS";
}

// Nothing to free: load() makes no settings here.
TlsSettings::~TlsSettings() = default;

std::shared_ptr<TlsSettings> TlsSettings::load(const char *, const char *, const char *, std::string &error)
{
    error = unavailable;
    return nullptr;
}

TlsSession::~TlsSession() = default;

std::unique_ptr<TlsSession> TlsSession::handshake(const TlsSettings &, Socket, const std::string &,
                                                  const std::string &serverText, int64_t, Socket, int &code,
                                                  std::string &error)
{
    // Reported as a TLS failure, the same code the OpenSSL build starts from.
    code = NIVRALIC_TLS_FAILED;
    error = serverText + ": " + unavailable;
    return nullptr;
}

IoResult TlsSession::write(const char *, size_t, size_t &sent)
{
    // Zeroed as in the OpenSSL build, so a caller reading sent sees no progress.
    sent = 0;
    return IoResult::Failed;
}

IoResult TlsSession::read(std::string &, size_t)
{
    return IoResult::Failed;
}

void endThreadTls() {}

} // namespace nivralic
