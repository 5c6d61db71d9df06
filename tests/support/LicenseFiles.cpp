/*
 * Builds license files for tests: licenseEntity makes one entry, licenseFileText wraps entries in
 * the top-level object, and writeFile puts the text on disk. The issue date and pricing type are
 * fixed, so tests vary just the fields passed as arguments.
 */
#include "LicenseFiles.h"

#include <QFile>
#include <QJsonDocument>

QJsonObject licenseEntity(const QString &id, const QString &product, const QString &version, int count,
                          const QString &expirationDate, const QString &runType)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("product"), product},
                       {QStringLiteral("version"), version},
                       {QStringLiteral("count"), count},
                       {QStringLiteral("issueDate"), QStringLiteral("2026-01-01")},
                       {QStringLiteral("expirationDate"), expirationDate},
                       {QStringLiteral("pricingType"), QStringLiteral("Subscription")},
                       {QStringLiteral("runType"), runType}};
}

QByteArray licenseFileText(const QJsonArray &entities)
{
    const QJsonObject top{{QStringLiteral("version"), QStringLiteral("1.0")},
                          {QStringLiteral("licenses"), entities}};
    return QJsonDocument(top).toJson();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // write may leave the bytes in QFile's buffer, so flush brings a failure such as a full disk
    // to light here, while errorString can still name it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size() || !file.flush())
        qFatal("Cannot write the test fixture %s: %s", qPrintable(path), qPrintable(file.errorString()));
}
