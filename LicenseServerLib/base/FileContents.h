#pragma once

#include <QByteArray>
#include <QString>

namespace LicenseServer {

// Reads a whole small file (a key, a certificate, a token, a license file);
// false with "cannot read PATH: REASON" in errorText.
bool readFileContents(const QString &path, QByteArray &content, QString &errorText);

} // namespace LicenseServer
