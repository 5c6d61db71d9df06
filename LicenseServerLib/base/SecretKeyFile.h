#pragma once

#include <QByteArray>
#include <QString>

namespace LicenseServer {

// 32 random bytes from the system's generator.
QByteArray newSecretKey();

// The key kept in path: read when the file is there, else made and written
// with mode 0600 and O_EXCL, so that a key file is never replaced and no one
// else may read it. False, with the reason (naming it as what), when the
// file cannot be read, is not a key, or cannot be made.
bool loadOrCreateSecretKey(const QString &path, const QString &what, QByteArray &key, QString &errorText);

} // namespace LicenseServer
