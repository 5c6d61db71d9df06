#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

namespace LicenseServer {

// Ed25519 signatures over license files.
//
// A signed file carries a top-level member "signature":
//   {"algorithm": "Ed25519", "key": "<key id>", "value": "<base64 signature>"}
// The signature covers the canonical text of the whole document without that
// member: objects with their members sorted by name (UTF-16 code units),
// no whitespace, strings with only '"', '\' and control characters escaped,
// numbers as integers when whole (below 2^53) and in their shortest exact
// form otherwise. Re-indenting, reordering members or writing 5 as 5.0 does
// not change it; changing any value does.

constexpr char signatureMember[] = "signature";
constexpr char signatureAlgorithm[] = "Ed25519";

// The text a signature covers, with a prefix that keeps it from meaning
// anything else.
QByteArray signedText(const QJsonObject &document);
QByteArray canonicalJson(const QJsonValue &value);

// A public key: its 32 raw bytes.
class PublicKey {
public:
    explicit PublicKey(QByteArray raw) : m_raw(std::move(raw)) {}
    // The first 8 bytes of the SHA-256 of the raw key, in hex: how a
    // signature names its key.
    QString id() const;
    bool verifies(const QByteArray &message, const QByteArray &signature) const;
    QByteArray pem() const;
    const QByteArray &raw() const { return m_raw; }

private:
    QByteArray m_raw;
};

// Reads every PEM public key of a file ("-----BEGIN PUBLIC KEY-----"); text
// around them is ignored. Fails on a file without one and on a key that is
// not Ed25519.
bool readPublicKeys(const QString &path, QList<PublicKey> &keys, QString &errorText);

class PrivateKey {
public:
    ~PrivateKey();
    static std::unique_ptr<PrivateKey> generate(QString &errorText);
    static std::unique_ptr<PrivateKey> read(const QString &path, QString &errorText);
    // From PEM text; null when it holds no Ed25519 private key.
    static std::unique_ptr<PrivateKey> fromPem(const QByteArray &text);
    // As PEM text (PKCS #8), unencrypted: for a store as well guarded as a key file.
    QByteArray pem() const;
    // Creates the file with mode 0600; never replaces one.
    bool write(const QString &path, QString &errorText) const;
    PublicKey publicKey() const;
    QByteArray sign(const QByteArray &message) const;

private:
    struct Handle;
    explicit PrivateKey(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> m_handle;
};

// The document with its "signature" member set (any previous one replaced).
QJsonObject signDocument(QJsonObject document, const PrivateKey &key);

} // namespace LicenseServer
