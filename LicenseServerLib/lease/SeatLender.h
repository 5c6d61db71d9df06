#pragma once

#include "lease/LeaseEvents.h"
#include "seats/SeatPool.h"

#include <QDateTime>
#include <QString>

namespace LicenseServer {

class PrivateKey;

// What a lent seat's holder takes away: the certificate and its end (UTC).
struct LentSeat {
    QString certificate;
    QDateTime ends;
};

// Lends granted seats until a set end, with a signed certificate, and takes
// them back early on their certificate: on a machine alone from a file
// beside the journal, in a cluster from etcd.
class SeatLender {
public:
    virtual ~SeatLender() = default;
    // The longest holder may borrow a seat of license for: the policy's
    // BORROW rule, capped by the license's own; 0 when it may not.
    virtual qint64 allowedSeconds(const LicenseRecord &license, const Holder &holder) const = 0;
    // Lends the granted seat for seconds from now: kept, then its
    // certificate. False with the reason when it cannot be kept; the caller
    // gives the seat back.
    virtual bool lend(const SeatGrant &grant, const LeaseGranted &granted, qint64 seconds, LentSeat &lent,
                      QString &errorText) = 0;
    // Gives the seat of certificate back before its end; false with the
    // reason when no seat is out under it.
    virtual bool giveBack(const QString &certificate, QString &errorText) = 0;
};

// The terms a certificate states. seat: the key of its seat in a cluster.
struct BorrowTerms {
    LicenseRecord license;
    QString product;
    QString version;
    Holder holder;
    QDateTime starts;
    QDateTime ends;
    QByteArray seat = {};
};

// "nivralic-borrow-1.<payload>.<signature>", both base64url: the payload a
// JSON object (license, product, version as asked and the license's as
// licenseVersion, user, host, lease, start and end in UTC, in a cluster the
// seat's key, and the signing key as base64 "publicKey"); the signature
// Ed25519 over "nivralic borrow certificate\n" and the payload.
QString borrowCertificate(const PrivateKey &key, const BorrowTerms &terms);
// The payload of a certificate key signed; empty when it is not one.
QJsonObject verifiedBorrowTerms(const PrivateKey &key, const QString &certificate);
// The policy's BORROW time for holder, capped by the license's maxBorrow.
qint64 borrowSecondsAllowed(const SeatPool &pool, const LicenseRecord &license, const Holder &holder);

} // namespace LicenseServer
