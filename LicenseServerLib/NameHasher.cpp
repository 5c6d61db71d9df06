/*
 * Turns names into short keyed hashes, so that one name gives the same hash under the same key.
 * enable() settles the key, either a random one held in memory or one kept in a file, and hide()
 * applies it; while the key is empty, names pass through unchanged.
 */
#include "NameHasher.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <fcntl.h>
#include <unistd.h>

namespace LicenseServer {

namespace {

constexpr int keyBytes = 32;

QByteArray randomKey()
{
    QByteArray key(keyBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), keyBytes / 4);
    return key;
}

// Made with O_EXCL and mode 0600: a key file is never replaced, and no one
// else may read it.
bool createKeyFile(const QString &path, const QByteArray &key, QString &errorText)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // errorText stays empty here, which tells enable() to try reading the path as an existing key
    // file.
    if (fd < 0)
        return false;
    const QByteArray text = key.toHex() + '\n';
    const bool written = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
    ::close(fd);
    if (!written)
        errorText = QStringLiteral("cannot write the name key %1").arg(path);
    return written;
}

} // namespace

bool NameHasher::enable(const QString &keyFile, QString &errorText)
{
    if (keyFile.isEmpty()) {
        m_key = randomKey();
        return true;
    }
    const QByteArray fresh = randomKey();
    if (createKeyFile(keyFile, fresh, errorText)) {
        m_key = fresh;
        return true;
    }
    // A text here means the file was made but not fully written; this relies on errorText coming
    // in empty.
    if (!errorText.isEmpty())
        return false;
    QFile file(keyFile);
    const QByteArray key = file.open(QIODevice::ReadOnly) ? QByteArray::fromHex(file.readLine().trimmed()) : QByteArray();
    // fromHex skips characters that are not hex digits, so the length is what shows a bad key.
    if (key.size() != keyBytes) {
        errorText = QStringLiteral("the name key %1 cannot be read or is not a key").arg(keyFile);
        return false;
    }
    m_key = key;
    return true;
}

QString NameHasher::hide(const QString &name) const
{
    if (m_key.isEmpty() || name.isEmpty())
        return name;
    const QByteArray mac = QMessageAuthenticationCode::hash(name.toUtf8(), m_key, QCryptographicHash::Sha256);
    // 6 of the 32 bytes make 12 hex digits, 13 characters with the tilde.
    return QLatin1Char('~') + QString::fromLatin1(mac.left(6).toHex());
}

} // namespace LicenseServer
