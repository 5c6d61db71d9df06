/*
 * Turns the JSON text of a license file into checked records, and records back into such text.
 * readLicenseFile fetches the bytes and hands them to parseLicenseFile, which refuses the whole
 * text by throwing, or leaves out single entities that LicenseRecord::fromJson rejects.
 * writeLicenseFile goes the other way through LicenseRecord::toJson and reports failure by its
 * return value.
 */
#include "licenses/LicenseFile.h"

#include "base/JsonParsing.h"
#include "base/Logging.h"
#include "licenses/LicenseTrust.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace LicenseServer {

QList<LicenseRecord> readLicenseFile(const QString &path, QStringList *skipped, const LicenseTrust *trust)
{
    if (!QFileInfo::exists(path))
        throw LicenseError(QStringLiteral("License file %1 does not exist").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw LicenseError(QStringLiteral("Cannot open file %1 for reading").arg(path));

    return parseLicenseFile(file.readAll(), skipped, trust);
}

QList<LicenseRecord> parseLicenseFile(const QByteArray &text, QStringList *skipped, const LicenseTrust *trust)
{
    QJsonParseError parseError;
    const QJsonDocument document = parseJsonDocument(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || document.isNull())
        throw LicenseError(QStringLiteral("Corrupted license file"));
    const QJsonObject top = document.object(); // an array reads as an empty object
    // Checked before any entity is looked at, so a document the trust refuses yields neither
    // records nor skipped reasons.
    if (trust)
        trust->check(top);
    if (!top.contains(QLatin1String("licenses")))
        throw LicenseError(QStringLiteral("License file contains no licenses"));

    QList<LicenseRecord> records;
    for (const QJsonValue entity : top.value(QLatin1String("licenses")).toArray()) {
        // Caught per entity, so one bad license does not cost the others: of three with a count of
        // -1 in the second, the first and third are returned. An element that is not an object
        // reads as an empty one and fails with "Empty product".
        try {
            records.append(LicenseRecord::fromJson(entity.toObject()));
        } catch (const LicenseError &error) {
            qDebug() << "Corrupt license entity:" << error.message();
            const QString id = entity.toObject().value(QLatin1String("id")).toString();
            if (skipped)
                *skipped << (id.isEmpty() ? error.message()
                                          : QStringLiteral("license %1: %2").arg(clipped(id, 64), error.message()));
        }
    }
    return records;
}

bool writeLicenseFile(const QString &path, const QList<LicenseRecord> &records)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QJsonArray entities;
    for (const LicenseRecord &record : records)
        entities.append(record.toJson());
    const QJsonObject top{{QStringLiteral("version"), QStringLiteral("1.0")},
                          {QStringLiteral("licenses"), entities}};
    const QByteArray text = QJsonDocument(top).toJson(QJsonDocument::Indented);
    // write may only fill a buffer, so a full disk can first show in flush; both must succeed.
    return file.write(text) == text.size() && file.flush();
}

} // namespace LicenseServer
