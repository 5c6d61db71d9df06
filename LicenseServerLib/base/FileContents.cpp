/*
 * Loads a file into memory in one read; when it cannot be opened, content is left as it was.
 */
#include "base/FileContents.h"

#include <QFile>

namespace LicenseServer {

bool readFileContents(const QString &path, QByteArray &content, QString &errorText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        errorText = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    content = file.readAll();
    return true;
}

} // namespace LicenseServer
