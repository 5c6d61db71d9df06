/*
 * Decides whether a parsed license document may load here, and works out the id this server goes
 * by. The check runs a signature half, when there are keys, and then a server binding half. Both
 * report by throwing LicenseError, so a normal return is the acceptance. Building the trust from a
 * key file reports failure through a bool and a text instead.
 */
#include "licenses/LicenseTrust.h"

#include "licenses/LicenseRecord.h"

#include <QFile>
#include <QJsonArray>
#include <QMessageAuthenticationCode>

namespace LicenseServer {

LicenseTrust::LicenseTrust(QList<PublicKey> keys, QString serverId)
    : m_keys(std::move(keys)), m_serverId(std::move(serverId))
{
}

void LicenseTrust::check(const QJsonObject &document) const
{
    // With no keys the signature member is not looked at, even when the document has one. The
    // binding is checked in both cases.
    if (checksSignatures())
        checkSignature(document);
    checkBinding(document);
}

QStringList LicenseTrust::keyIds() const
{
    QStringList ids;
    for (const PublicKey &key : m_keys)
        ids << key.id();
    return ids;
}

void LicenseTrust::checkSignature(const QJsonObject &document) const
{
    const QJsonValue member = document.value(QLatin1String(signatureMember));
    if (member.isUndefined())
        throw LicenseError(QStringLiteral("License file is not signed"));
    // A member that is not an object turns into an empty one here, so its algorithm reads as empty
    // text in the comparison below.
    const QJsonObject signature = member.toObject();
    const QString algorithm = signature.value(QLatin1String("algorithm")).toString();
    if (algorithm != QLatin1String(signatureAlgorithm))
        throw LicenseError(QStringLiteral("License signature does not verify: algorithm '%1' is not %2")
                               .arg(algorithm, QLatin1String(signatureAlgorithm)));
    const QString keyId = signature.value(QLatin1String("key")).toString();
    // The key id in the file only selects among the keys held here. The first key with that id is
    // used.
    const auto key = std::find_if(m_keys.cbegin(), m_keys.cend(), [&keyId](const PublicKey &k) { return k.id() == keyId; });
    if (key == m_keys.cend())
        throw LicenseError(QStringLiteral("License file is signed by an unknown key '%1'").arg(keyId));
    // With this option a stray character yields an empty value instead of being skipped, so a
    // damaged signature is not partly decoded.
    const QByteArray value = QByteArray::fromBase64(signature.value(QLatin1String("value")).toString().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    // The text verified is built from the parsed document, not from the bytes of the file.
    if (!key->verifies(signedText(document), value))
        throw LicenseError(QStringLiteral("License signature does not verify: the file was changed after signing"));
}

void LicenseTrust::checkBinding(const QJsonObject &document) const
{
    // Presence alone binds a file: with an empty list, or a value that is no array, the loop finds
    // no match and the document is refused.
    if (!document.contains(QLatin1String(serversMember)))
        return;
    for (const QJsonValue server : document.value(QLatin1String(serversMember)).toArray()) {
        // An entry that is not a string reads as empty text, so without the first test it would
        // match a server whose own id is empty.
        if (!m_serverId.isEmpty() && server.toString() == m_serverId)
            return;
    }
    if (m_serverId.isEmpty())
        throw LicenseError(QStringLiteral("License file is bound to servers, and this server's id is not known"));
    throw LicenseError(QStringLiteral("License file is bound to other servers (this server's id is '%1')").arg(m_serverId));
}

bool loadLicenseTrust(const QString &keysFile, const QString &serverId, LicenseTrust &trust, QString &errorText)
{
    QList<PublicKey> keys;
    // An empty path skips the reading and leaves the key list empty, which turns signature checks
    // off. On failure the caller's trust stays as it was.
    if (!keysFile.isEmpty() && !readPublicKeys(keysFile, keys, errorText)) {
        errorText = QStringLiteral("'licensePublicKeys': %1").arg(errorText);
        return false;
    }
    trust = LicenseTrust(keys, serverId);
    return true;
}

QString serverIdentity(const QString &configured, const QString &machineIdPath)
{
    if (!configured.isEmpty())
        return configured;
    QFile file(machineIdPath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // The 32 hex digits of a machine id give 16 bytes. Any other size, say 15 bytes from 30
    // digits, counts as no id.
    const QByteArray machineId = QByteArray::fromHex(file.readAll().trimmed());
    if (machineId.size() != 16)
        return QString();
    // Keyed with the machine id, as applications are asked to, so that the id
    // shown and put into license files tells nothing of the machine id itself.
    return QString::fromLatin1(QMessageAuthenticationCode::hash("nivralicserver server id", machineId,
                                                                QCryptographicHash::Sha256)
                                   .left(16)
                                   .toHex());
}

} // namespace LicenseServer
