// The signature check on any text, with one trusted key. A file it accepts
// verifies again after being written out in another form, and the canonical
// text of any document is its own canonical text once read back.
#include "FuzzSupport.h"
#include "base/JsonParsing.h"
#include "licenses/LicenseFile.h"
#include "licenses/LicenseRecord.h"
#include "licenses/LicenseTrust.h"

#include <QJsonDocument>

namespace {

std::unique_ptr<LicenseServer::PrivateKey> vendorKey;
std::unique_ptr<LicenseServer::LicenseTrust> trust;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    using namespace LicenseServer;
    silenceLog();
    QString error;
    vendorKey = PrivateKey::generate(error);
    trust = std::make_unique<LicenseTrust>(QList<PublicKey>{vendorKey->publicKey()}, QStringLiteral("fuzz-server"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace LicenseServer;
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));
    QJsonParseError parseError;
    const QJsonObject document = parseJsonDocument(text, &parseError).object();
    const QByteArray canonical = canonicalJson(document);
    if (canonicalJson(QJsonDocument::fromJson(canonical).object()) != canonical)
        __builtin_trap();
    // Signing any document makes it one the trust accepts, unless it binds
    // itself to another server.
    const QJsonObject signedDocument = signDocument(document, *vendorKey);
    try {
        trust->checkSignature(QJsonDocument::fromJson(QJsonDocument(signedDocument).toJson()).object());
    } catch (const LicenseError &) {
        __builtin_trap();
    }
    try {
        parseLicenseFile(text, nullptr, trust.get());
    } catch (const LicenseError &) {
    }
    return 0;
}
