/*
 * Signs and verifies JSON documents with Ed25519 through OpenSSL, and moves the keys in and out of
 * PEM text. Both sides of a signature work on signedText: the document loses its signature member,
 * is written in one canonical form and gets a fixed prefix, so signer and verifier must produce
 * the same bytes. signDocument joins these steps, and PublicKey::verifies checks a signature over
 * bytes the caller prepares. OpenSSL objects live in unique_ptr wrappers, and most failure paths
 * empty the thread's OpenSSL error queue so that old errors do not turn up in later messages.
 */
#include "licenses/LicenseSignature.h"

#include "base/FileContents.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace LicenseServer {

namespace {

constexpr size_t rawKeyBytes = 32;
constexpr size_t signatureBytes = 64;
// What a signature means: this prefix keeps a license signature from ever
// being taken for a signature over anything else.
constexpr char signedTextPrefix[] = "nivralic license file v1\n";

// This and the two deleters after it let unique_ptr free OpenSSL objects on every return path,
// early failures included.
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

QString openSslError()
{
    // Takes the earliest queued error, usually the closest to the cause, and drops the rest. The
    // queue belongs to the thread and outlives the failed call, so leftovers would be reported for
    // some later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Part of the signed format: a change in what is escaped, or how, makes existing signatures over
// such strings fail. Text outside ASCII is written as plain UTF-8 bytes.
void appendString(QByteArray &out, const QString &value)
{
    out += '"';
    for (const char c : value.toUtf8()) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendNumber(QByteArray &out, double value)
{
    constexpr double exactIntegers = 9007199254740992.0; // 2^53
    // Below 2^53 in size a double holds each whole number exactly, so the cast to qint64 loses
    // nothing: 5 and 5.0 both give 5, and -0.0 gives 0.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < exactIntegers) {
        out += QByteArray::number(static_cast<qint64>(value));
        return;
    }
    char text[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // and it ignores the locale: 0.5 is never written with a decimal comma.
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, static_cast<int>(result.ptr - text));
}

// Recurses through arrays and objects and appends to one buffer. Array order is kept, since it
// carries meaning; member order does not, so objects are sorted.
void appendCanonical(QByteArray &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        break;
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        break;
    case QJsonValue::Double:
        appendNumber(out, value.toDouble());
        break;
    case QJsonValue::String:
        appendString(out, value.toString());
        break;
    case QJsonValue::Array: {
        out += '[';
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i) {
            if (i > 0)
                out += ',';
            appendCanonical(out, array.at(i));
        }
        out += ']';
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QStringList names = object.keys();
        // QString's < compares UTF-16 code units, independent of locale, so every machine gets the
        // same order. Sorting here keeps the format from resting on the order in which keys()
        // lists them.
        std::sort(names.begin(), names.end());
        out += '{';
        for (int i = 0; i < names.size(); ++i) {
            if (i > 0)
                out += ',';
            appendString(out, names.at(i));
            out += ':';
            appendCanonical(out, object.value(names.at(i)));
        }
        out += '}';
        break;
    }
    }
}

// Gives null when raw does not have the length of an Ed25519 key; callers test for that.
Pkey publicPkey(const QByteArray &raw)
{
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char *>(raw.constData()),
                                            static_cast<size_t>(raw.size())));
}

} // namespace

QByteArray canonicalJson(const QJsonValue &value)
{
    QByteArray out;
    appendCanonical(out, value);
    return out;
}

QByteArray signedText(const QJsonObject &document)
{
    // Works on a copy without the signature member, as a signature cannot cover itself. Signed and
    // unsigned forms of a document therefore give the same text.
    QJsonObject covered = document;
    covered.remove(QLatin1String(signatureMember));
    return QByteArray(signedTextPrefix) + canonicalJson(covered);
}

QString PublicKey::id() const
{
    // Eight bytes make 16 hex digits. This is a short name for finding a key, not a replacement
    // for comparing the key itself.
    return QString::fromLatin1(QCryptographicHash::hash(m_raw, QCryptographicHash::Sha256).left(8).toHex());
}

bool PublicKey::verifies(const QByteArray &message, const QByteArray &signature) const
{
    const Pkey key = publicPkey(m_raw);
    const MdCtx context(EVP_MD_CTX_new());
    // The length is tested first because the call below reads signatureBytes bytes from the buffer
    // whatever its real size. A wrong length, an unusable key and a failed allocation all count as
    // "does not verify".
    if (!key || !context || signature.size() != static_cast<int>(signatureBytes)) {
        ERR_clear_error();
        return false;
    }
    // Ed25519 hashes internally, so no digest is named and the message is passed whole in one call
    // instead of in updates. Only a result of 1 means valid; 0 and negative values are both
    // refusals.
    const bool valid =
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                         signatureBytes, reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<size_t>(message.size())) == 1;
    ERR_clear_error();
    return valid;
}

QByteArray PublicKey::pem() const
{
    const Pkey key = publicPkey(m_raw);
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
        return QByteArray();
    char *data = nullptr;
    // data points into memory the BIO owns, so the bytes are copied into the result before the BIO
    // is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<int>(size));
}

bool readPublicKeys(const QString &path, QList<PublicKey> &keys, QString &errorText)
{
    QByteArray text;
    if (!readFileContents(path, text, errorText))
        return false;
    const Bio bio(BIO_new_mem_buf(text.constData(), text.size()));
    keys.clear();
    // PEM reading returns null both at the end of the text and on a damaged block. Counting the
    // markers first tells the two apart: with three markers, a null on the second read is an
    // error, not the end.
    const int blocks = text.count("-----BEGIN PUBLIC KEY-----");
    if (blocks == 0) {
        errorText = QStringLiteral("%1 holds no public key (-----BEGIN PUBLIC KEY-----)").arg(path);
        return false;
    }
    for (int i = 1; i <= blocks; ++i) {
        const Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        size_t size = rawKeyBytes;
        QByteArray raw(static_cast<int>(rawKeyBytes), '\0');
        // Keys read before a failing one stay in the list, so callers must go by the return value
        // and not by whether keys is empty.
        if (!key) {
            errorText = QStringLiteral("%1: public key %2 does not read: %3").arg(path).arg(i).arg(openSslError());
            return false;
        }
        // The type is tested before the raw bytes are taken, so an RSA or EC key is refused here
        // with its position in the file, counted from 1.
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519 ||
            EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(raw.data()), &size) != 1) {
            ERR_clear_error();
            errorText = QStringLiteral("%1: public key %2 is not an Ed25519 key").arg(path).arg(i);
            return false;
        }
        keys.append(PublicKey(raw));
    }
    return true;
}

// Defined here so that the header needs no OpenSSL types.
struct PrivateKey::Handle {
    Pkey key;
};

PrivateKey::PrivateKey(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}

// Has to stand after the definition of Handle: unique_ptr can delete only a complete type.
PrivateKey::~PrivateKey() = default;

std::unique_ptr<PrivateKey> PrivateKey::generate(QString &errorText)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        errorText = QStringLiteral("cannot generate a key: %1").arg(openSslError());
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it and new is used directly.
    // The handle takes over ownership of the key.
    return std::unique_ptr<PrivateKey>(new PrivateKey(std::make_unique<Handle>(Handle{std::move(key)})));
}

std::unique_ptr<PrivateKey> PrivateKey::read(const QString &path, QString &errorText)
{
    QByteArray text;
    if (!readFileContents(path, text, errorText))
        return nullptr;
    std::unique_ptr<PrivateKey> key = fromPem(text);
    if (!key)
        errorText = QStringLiteral("%1 holds no Ed25519 private key").arg(path);
    return key;
}

std::unique_ptr<PrivateKey> PrivateKey::fromPem(const QByteArray &text)
{
    const Bio bio(BIO_new_mem_buf(text.constData(), text.size()));
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Text that does not parse and a key of another type give the same null; read() turns both
    // into one message with the path.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        ERR_clear_error();
        return nullptr;
    }
    return std::unique_ptr<PrivateKey>(new PrivateKey(std::make_unique<Handle>(Handle{std::move(key)})));
}

QByteArray PrivateKey::pem() const
{
    const Bio bio(BIO_new(BIO_s_mem()));
    // The null cipher is what leaves the key unencrypted, so the returned text is itself the
    // secret.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_handle->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<int>(size));
}

bool PrivateKey::write(const QString &path, QString &errorText) const
{
    const QByteArray text = pem();
    if (text.isEmpty()) {
        errorText = QStringLiteral("cannot write the key: %1").arg(openSslError());
        return false;
    }
    const char *data = text.constData();
    const long size = text.size();
    // Created with its final mode, and never over an existing key.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        errorText = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // A short write counts as a failure. The descriptor is closed whether or not the write
    // succeeded, and the result of close counts too, because some file systems report a write
    // error only then.
    const bool written = ::write(fd, data, static_cast<size_t>(size)) == size;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        errorText = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

PublicKey PrivateKey::publicKey() const
{
    size_t size = rawKeyBytes;
    QByteArray raw(static_cast<int>(rawKeyBytes), '\0');
    EVP_PKEY_get_raw_public_key(m_handle->key.get(), reinterpret_cast<unsigned char *>(raw.data()), &size);
    return PublicKey(raw);
}

QByteArray PrivateKey::sign(const QByteArray &message) const
{
    const MdCtx context(EVP_MD_CTX_new());
    QByteArray signature(static_cast<int>(signatureBytes), '\0');
    size_t size = signatureBytes;
    // As in verifies(), no digest is named and the message goes in whole. Ed25519 uses no random
    // input here, so the same key and message give the same signature each time.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_handle->key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       static_cast<size_t>(message.size())) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return signature;
}

QJsonObject signDocument(QJsonObject document, const PrivateKey &key)
{
    // signedText drops a signature already present, so signing again covers the same content and
    // insert then replaces the old member.
    const QByteArray signature = key.sign(signedText(document));
    document.insert(QLatin1String(signatureMember),
                    QJsonObject{{QStringLiteral("algorithm"), QLatin1String(signatureAlgorithm)},
                                {QStringLiteral("key"), key.publicKey().id()},
                                {QStringLiteral("value"), QString::fromLatin1(signature.toBase64())}});
    return document;
}

} // namespace LicenseServer
