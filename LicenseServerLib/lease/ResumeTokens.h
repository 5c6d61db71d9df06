#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

namespace LicenseServer {

// What a resume token names: the seat its holder may take over, and who
// that holder is. seat and claim name the seat's key in etcd and the value
// written there; a seat of a machine alone has neither, its lease id is
// enough.
struct ResumeClaim {
    QString licenseId;
    QByteArray seat;
    QByteArray claim;
    QString leaseId;
    QString user;
    QString host;
    qint64 issuedAtMs = 0; // since the epoch
};

// Signs and checks resume tokens: the claim as compact JSON and its
// HMAC-SHA256 under a key the servers that may resume the seat share, both
// base64url, joined by a dot. A token tells the client nothing it did not
// know, and cannot be made or altered without the key.
class ResumeTokens {
public:
    // Without a key no token is issued, and none is accepted.
    void setKey(const QByteArray &key);
    bool hasKey() const;

    // Empty while there is no key.
    QString issue(const ResumeClaim &claim) const;
    // False when the token is not one of ours: altered, forged, or signed
    // under another key.
    bool read(const QString &token, ResumeClaim &claim) const;

private:
    QByteArray key() const;

    mutable std::mutex m_mutex;
    QByteArray m_key;
};

} // namespace LicenseServer
