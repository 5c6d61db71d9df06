#pragma once

#include <QDebug>
#include <QString>

namespace LicenseServer {

// Writes an already formatted line unquoted. The text passes through Latin-1
// on the way, as the lease and routing log lines always have.
inline void logInfoPlain(const QString &line)
{
    qInfo() << line.toLatin1().constData();
}

} // namespace LicenseServer
