/*
 * Keeps a 32-byte random key in a file as one line of hex. loadOrCreateSecretKey tries to create
 * the file first and reads it only when that fails without a reason, which leaves no gap between a
 * check for the file and its creation.
 */
#include "base/SecretKeyFile.h"

#include <QFile>
#include <QRandomGenerator>

#include <fcntl.h>
#include <unistd.h>

namespace LicenseServer {

namespace {

constexpr int keyBytes = 32;

// False without a reason when the file is there already.
bool createKeyFile(const QString &path, const QString &what, const QByteArray &key, QString &errorText)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Every failed open ends here, a missing directory as well as an existing file; the caller's
    // read then decides which it was.
    if (fd < 0)
        return false;
    const QByteArray text = key.toHex() + '\n';
    const bool written = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
    ::close(fd);
    if (!written)
        errorText = QStringLiteral("cannot write the %1 %2").arg(what, path);
    return written;
}

} // namespace

QByteArray newSecretKey()
{
    QByteArray key(keyBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), keyBytes / 4);
    return key;
}

bool loadOrCreateSecretKey(const QString &path, const QString &what, QByteArray &key, QString &errorText)
{
    const QByteArray fresh = newSecretKey();
    if (createKeyFile(path, what, fresh, errorText)) {
        key = fresh;
        return true;
    }
    // errorText must be empty on entry, since a text here is taken to mean that the write failed.
    if (!errorText.isEmpty())
        return false;
    QFile file(path);
    const QByteArray read = file.open(QIODevice::ReadOnly) ? QByteArray::fromHex(file.readLine().trimmed()) : QByteArray();
    // fromHex skips characters that are not hex digits, so the length is the test: 64 digits give
    // 32 bytes. A file that did not open gives 0.
    if (read.size() != keyBytes) {
        errorText = QStringLiteral("the %1 %2 cannot be read or is not a key").arg(what, path);
        return false;
    }
    key = read;
    return true;
}

} // namespace LicenseServer
