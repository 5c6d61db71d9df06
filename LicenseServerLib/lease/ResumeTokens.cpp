/*
 * Turns a resume claim into signed text and back. The issuing side writes the claim as JSON and
 * signs exactly those bytes; the reading side decodes them, computes the signature again and
 * parses the JSON only when the two agree. The key is the only state, shared between callers under
 * a mutex, and both directions refuse to work until it has been set.
 */
#include "lease/ResumeTokens.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>

#include <openssl/crypto.h>

namespace LicenseServer {

namespace {

constexpr auto base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
// A token is short; anything much longer is not one.
constexpr int maxTokenLength = 4096;

QByteArray signatureOf(const QByteArray &payload, const QByteArray &key)
{
    return QMessageAuthenticationCode::hash(payload, key, QCryptographicHash::Sha256);
}

} // namespace

void ResumeTokens::setKey(const QByteArray &key)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_key = key;
}

bool ResumeTokens::hasKey() const
{
    return !key().isEmpty();
}

// Hands out a copy, so no lock is held while hashing, and one issue() or read() keeps the same key
// to its end even when setKey() runs meanwhile.
QByteArray ResumeTokens::key() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_key;
}

QString ResumeTokens::issue(const ResumeClaim &claim) const
{
    const QByteArray signingKey = key();
    if (signingKey.isEmpty())
        return QString();
    // The issue time travels as a double, which is exact up to 2^53; milliseconds since the epoch
    // are far below that, so read() gets the same number back.
    const QJsonObject object{{QStringLiteral("license"), claim.licenseId},
                             {QStringLiteral("seat"), QString::fromUtf8(claim.seat)},
                             {QStringLiteral("claim"), QString::fromUtf8(claim.claim)},
                             {QStringLiteral("lease"), claim.leaseId},
                             {QStringLiteral("user"), claim.user},
                             {QStringLiteral("host"), claim.host},
                             {QStringLiteral("issued"), static_cast<double>(claim.issuedAtMs)}};
    const QByteArray payload = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(payload.toBase64(base64url) + '.' + signatureOf(payload, signingKey).toBase64(base64url));
}

bool ResumeTokens::read(const QString &token, ResumeClaim &claim) const
{
    const QByteArray signingKey = key();
    if (signingKey.isEmpty() || token.size() > maxTokenLength)
        return false;
    const QByteArray text = token.toLatin1();
    // Base64url has no dot, so the first one ends the payload. A second dot would be skipped by
    // the decoder and then fail the comparison below.
    const int dot = text.indexOf('.');
    if (dot < 0)
        return false;
    const QByteArray payload = QByteArray::fromBase64(text.left(dot), base64url);
    const QByteArray signature = QByteArray::fromBase64(text.mid(dot + 1), base64url);
    // The decoder skips what it does not know ("==", blanks): only the exact
    // text this server issued names the claim, or one token would be many.
    if (payload.toBase64(base64url) + '.' + signature.toBase64(base64url) != token.toUtf8())
        return false;
    const QByteArray expected = signatureOf(payload, signingKey);
    // In constant time: how much of a forged signature matched must not show.
    if (signature.size() != expected.size() || CRYPTO_memcmp(signature.constData(), expected.constData(),
                                                             static_cast<size_t>(expected.size())) != 0)
        return false;
    // The caller's claim stays untouched up to here. An absent field reads as empty, which is
    // allowed for seat and claim; without a license or lease id the result is false, though claim
    // has been filled by then.
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    claim.licenseId = object.value(QLatin1String("license")).toString();
    claim.seat = object.value(QLatin1String("seat")).toString().toUtf8();
    claim.claim = object.value(QLatin1String("claim")).toString().toUtf8();
    claim.leaseId = object.value(QLatin1String("lease")).toString();
    claim.user = object.value(QLatin1String("user")).toString();
    claim.host = object.value(QLatin1String("host")).toString();
    claim.issuedAtMs = static_cast<qint64>(object.value(QLatin1String("issued")).toDouble());
    return !claim.licenseId.isEmpty() && !claim.leaseId.isEmpty();
}

} // namespace LicenseServer
