/*
 * Turns names into short keyed hashes, under a key that enable() reads from a file or makes for
 * this process.
 */
#include "lease/NameHasher.h"

#include "base/SecretKeyFile.h"

#include <QMessageAuthenticationCode>

namespace LicenseServer {

bool NameHasher::enable(const QString &keyFile, QString &errorText)
{
    if (keyFile.isEmpty()) {
        m_key = newSecretKey();
        return true;
    }
    return loadOrCreateSecretKey(keyFile, QStringLiteral("name key"), m_key, errorText);
}

QString NameHasher::hide(const QString &name) const
{
    if (m_key.isEmpty() || name.isEmpty())
        return name;
    const QByteArray mac = QMessageAuthenticationCode::hash(name.toUtf8(), m_key, QCryptographicHash::Sha256);
    // Six of the MAC's 32 bytes make the twelve digits, 13 characters with the tilde.
    return QLatin1Char('~') + QString::fromLatin1(mac.left(6).toHex());
}

} // namespace LicenseServer
