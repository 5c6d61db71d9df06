/*
 * Writes and checks the signed certificates for borrowed seats, and works out how long a seat may
 * be borrowed. A certificate is a fixed prefix, the terms as JSON and a signature, and the check
 * takes it apart in the same order before it returns the terms. The functions keep no state: the
 * key, the terms and the pool come from the caller.
 */
#include "lease/SeatLender.h"

#include "licenses/LicenseSignature.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace LicenseServer {

namespace {

constexpr char certificatePrefix[] = "nivralic-borrow-1.";
constexpr char signedContext[] = "nivralic borrow certificate\n";
constexpr auto base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// Qt::ISODate has whole seconds only, so a certificate's start and end lose their milliseconds.
QString utcText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODate);
}

} // namespace

QString borrowCertificate(const PrivateKey &key, const BorrowTerms &terms)
{
    QJsonObject payload{{QStringLiteral("license"), terms.license.id()},
                        {QStringLiteral("product"), terms.product},
                        {QStringLiteral("version"), terms.version},
                        {QStringLiteral("licenseVersion"), terms.license.version()},
                        {QStringLiteral("user"), terms.holder.user},
                        {QStringLiteral("host"), terms.holder.host},
                        {QStringLiteral("lease"), terms.holder.leaseId},
                        {QStringLiteral("start"), utcText(terms.starts)},
                        {QStringLiteral("end"), utcText(terms.ends)},
                        {QStringLiteral("publicKey"), QString::fromLatin1(key.publicKey().raw().toBase64())}};
    if (!terms.seat.isEmpty())
        payload.insert(QStringLiteral("seat"), QString::fromUtf8(terms.seat));
    const QByteArray text = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    // The context line is signed but not part of the certificate, so a signature this key made
    // over other data does not pass for one over borrow terms. Changing it, or the prefix, makes
    // certificates already handed out unreadable.
    const QByteArray signature = key.sign(QByteArray(signedContext) + text);
    return QString::fromLatin1(certificatePrefix + text.toBase64(base64url) + '.' + signature.toBase64(base64url));
}

QJsonObject verifiedBorrowTerms(const PrivateKey &key, const QString &certificate)
{
    const QStringList parts = certificate.split(QLatin1Char('.'));
    // The prefix ends in a dot itself, so a certificate splits into three parts:
    // "nivralic-borrow-1", payload and signature. The split removed that dot, hence it is added
    // again to compare.
    if (parts.size() != 3 || parts.at(0) + QLatin1Char('.') != QLatin1String(certificatePrefix))
        return {};
    const QByteArray payload = QByteArray::fromBase64(parts.at(1).toLatin1(), base64url);
    const QByteArray signature = QByteArray::fromBase64(parts.at(2).toLatin1(), base64url);
    // Checked against the caller's key, not the "publicKey" in the payload. The end is not
    // compared with the clock here; the caller gets it among the terms.
    if (!key.publicKey().verifies(QByteArray(signedContext) + payload, signature))
        return {};
    return QJsonDocument::fromJson(payload).object();
}

qint64 borrowSecondsAllowed(const SeatPool &pool, const LicenseRecord &license, const Holder &holder)
{
    // Holding the shared pointer keeps the policy alive during the call. Without a policy nothing
    // may be borrowed. The license's maximum only lowers the time: with 7 days by policy and a
    // maximum of 1 day the result is 1 day, with a maximum of 0 it stays 7.
    const std::shared_ptr<const SeatPolicy> policy = pool.policy();
    const qint64 allowed = policy ? policy->borrowSeconds(license, holder) : 0;
    return license.maxBorrowSeconds() > 0 ? qMin(allowed, license.maxBorrowSeconds()) : allowed;
}

} // namespace LicenseServer
