/*
 * Reads a time range of admin actions from the usage journal, opened read-only, and appends each
 * row to the caller's JSON array.
 */
#include "usage/AuditTrail.h"

#include "usage/UsageDatabase.h"

#include <QDateTime>
#include <QJsonObject>

namespace LicenseServer {

bool readAuditTrail(const QString &databasePath, qint64 fromMs, qint64 toMs, int limit, QJsonArray &actions,
                    QString &errorText)
{
    UsageDatabase db;
    if (!db.open(databasePath, UsageDatabase::Mode::ReadOnly)) {
        errorText = db.errorText();
        return false;
    }
    // The range is half open, so calls with adjoining ranges return no action twice. Actions of
    // the same millisecond follow their id, which keeps their order stable under the limit.
    const bool read = db.each("SELECT at, token_name, peer, action, target, result FROM admin_actions"
                              " WHERE at >= ?1 AND at < ?2 ORDER BY at, id LIMIT ?3",
                              {fromMs, toMs, limit}, [&actions](const QVariantList &row) {
                                  // The fields are taken by position, so this list must follow the
                                  // order of the SELECT columns.
                                  actions.append(QJsonObject{
                                      {QStringLiteral("at"), QDateTime::fromMSecsSinceEpoch(row[0].toLongLong(), Qt::UTC)
                                                                 .toString(Qt::ISODateWithMs)},
                                      {QStringLiteral("token"), row[1].toString()},
                                      {QStringLiteral("peer"), row[2].toString()},
                                      {QStringLiteral("action"), row[3].toString()},
                                      {QStringLiteral("target"), row[4].toString()},
                                      {QStringLiteral("result"), row[5].toString()}});
                                  return true;
                              });
    // Rows appended before a failure stay in the array; use it only after a true result.
    if (!read)
        errorText = db.errorText();
    return read;
}

} // namespace LicenseServer
