// The listener's TLS on any bytes, in any pieces: garbage, truncated and
// malformed handshakes end in a clean failure within the deadline, never in
// a crash, a hang or a request read from bytes that were not decrypted.
#include "FuzzSupport.h"
#include "http/HttpConnection.h"
#include "http/TlsStream.h"

#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

std::unique_ptr<LicenseServer::TlsContext> context;

// A self-signed P-256 certificate and its key, written where load() reads them.
bool writeCertificate(const QString &certificatePath, const QString &keyPath)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    FILE *certificateFile = fopen(certificatePath.toLocal8Bit().constData(), "w");
    FILE *keyFile = fopen(keyPath.toLocal8Bit().constData(), "w");
    const bool written = certificateFile && keyFile && PEM_write_X509(certificateFile, certificate)
        && PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (certificateFile)
        fclose(certificateFile);
    if (keyFile)
        fclose(keyFile);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return written;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceLog();
    QTemporaryDir dir;
    const QString certificate = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QString error;
    if (!writeCertificate(certificate, key)
        || !(context = LicenseServer::TlsContext::load(certificate, key, QString(), error)))
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ScriptedStream stream;
    scriptArrivals(stream, data, size);
    LicenseServer::TlsStream tls(stream, *context);
    const qint64 deadline = stream.nowMs() + 30000;
    if (!tls.handshake(deadline)) {
        if (tls.errorText().isEmpty() || stream.nowMs() > deadline + 1000)
            __builtin_trap();
        return 0;
    }
    // Random bytes cannot finish a handshake with a fresh key exchange.
    __builtin_trap();
}
