#pragma once

#include <QString>
#include <QStringList>

namespace LicenseServer {

// The word of candidates that word is most likely a typo of: the closest
// within two edits, letter case aside; empty when none is that close.
QString closestWord(const QString &word, const QStringList &candidates);

} // namespace LicenseServer
