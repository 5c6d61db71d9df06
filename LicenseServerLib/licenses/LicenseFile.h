#pragma once

#include "licenses/LicenseRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace LicenseServer {

class LicenseTrust;

// Returns the valid entities of a license file in file order; invalid entities
// are logged and skipped, and their reasons added to skipped when it is given.
// Throws LicenseError when the whole file is unusable.
// With trust given, a file it does not accept (signature, binding) is
// unusable as a whole.
QList<LicenseRecord> readLicenseFile(const QString &path, QStringList *skipped = nullptr,
                                     const LicenseTrust *trust = nullptr);
// The same for the text of a license file.
QList<LicenseRecord> parseLicenseFile(const QByteArray &text, QStringList *skipped = nullptr,
                                      const LicenseTrust *trust = nullptr);
bool writeLicenseFile(const QString &path, const QList<LicenseRecord> &records);

} // namespace LicenseServer
