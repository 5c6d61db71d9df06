#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// One license entity as a license file holds it.
QJsonObject licenseEntity(const QString &id, const QString &product, const QString &version, int count,
                          const QString &expirationDate = QString(),
                          const QString &runType = QStringLiteral("Floating"));

// The text of a license file holding these entities.
QByteArray licenseFileText(const QJsonArray &entities);

// Writes content to path, replacing what was there. Fixtures live in the
// test's own temporary directory: when even that cannot be written, nothing
// the test checks would mean anything, so the run stops here.
void writeFile(const QString &path, const QByteArray &content);
