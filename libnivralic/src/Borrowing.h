// Borrowed seats on this machine: certificates the servers signed, checked
// without a server, and kept in the user's state folder with the keys that
// signed them and the latest time the machine's clock showed.
#pragma once

#include "Connection.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nivralic {

struct BorrowCertificate {
    std::string text;
    std::string license;
    std::string product;
    std::string version;        // as the client asked for it
    std::string licenseVersion; // what the license serves: versions that start with it
    std::string user;
    std::string host;
    std::string lease;
    int64_t endSeconds = 0; // since the epoch
    std::string publicKey;  // raw
};

// The folder: $NIVRALIC_STATE_DIR, else "nivralic" in the user's state
// directory. The library writes nothing anywhere else.
class BorrowStore {
public:
    BorrowStore();

    // Keeps the certificate and trusts the key that signed it.
    bool keep(const BorrowCertificate &certificate, std::string &error);
    std::vector<std::string> certificates() const;
    void forget(const std::string &lease);
    bool trusts(const std::string &publicKey) const;
    // NIVRALIC_OK, and now recorded as the latest time seen; or
    // NIVRALIC_CLOCK_SET_BACK when now is more than an hour before it.
    int checkClock(int64_t now, std::string &why);

private:
    std::string m_directory;
};

// Reads a certificate and checks its signature: NIVRALIC_OK or
// NIVRALIC_BORROW_INVALID.
int readCertificate(const std::string &text, BorrowCertificate &read, std::string &why);
// Checks text without a server as a seat of product and version for user
// on host, now: NIVRALIC_OK or the code (and why) it is refused for.
int checkBorrowed(const std::string &text, const std::string &product, const std::string &version,
                  const std::string &user, const std::string &host, BorrowStore &store, BorrowCertificate &read,
                  std::string &why);

// Gives a borrowed seat back to server: NIVRALIC_OK, NIVRALIC_BORROW_INVALID
// when the server holds no seat under it, or why it could not be asked.
int returnToServer(const Server &server, const TlsSettings *tls, const std::string &certificate, int timeoutMs,
                   Socket cancel, std::string &message);

} // namespace nivralic
