#pragma once

#include <QJsonArray>
#include <QString>

namespace LicenseServer {

// The admin actions the journal at databasePath kept from fromMs up to (not
// including) toMs, oldest first, at most limit of them; each with "at" (ISO
// time, UTC), "token", "peer", "action", "target" and "result".
bool readAuditTrail(const QString &databasePath, qint64 fromMs, qint64 toMs, int limit, QJsonArray &actions,
                    QString &errorText);

} // namespace LicenseServer
