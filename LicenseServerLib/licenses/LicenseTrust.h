#pragma once

#include "licenses/LicenseSignature.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace LicenseServer {

// The top-level member that binds a license file to servers: their ids.
constexpr char serversMember[] = "servers";

// What a license file must show to load here. With trusted keys, a valid
// signature by one of them (during a rotation, old and new are trusted
// together); without, files load unsigned, as they always did. A file that
// names servers loads only on one of them, signed or not.
class LicenseTrust {
public:
    LicenseTrust() = default;
    LicenseTrust(QList<PublicKey> keys, QString serverId);

    // Throws LicenseError with the reason the document may not load.
    void check(const QJsonObject &document) const;

    bool checksSignatures() const { return !m_keys.isEmpty(); }
    QStringList keyIds() const;
    QString serverId() const { return m_serverId; }
    // A cluster node learns its cluster's id once etcd answers.
    void setServerId(const QString &serverId) { m_serverId = serverId; }

    // The two halves of check, each throwing its reason.
    void checkSignature(const QJsonObject &document) const;
    void checkBinding(const QJsonObject &document) const;

private:

    QList<PublicKey> m_keys;
    QString m_serverId;
};

// The trust a configuration asks for: the keys of keysFile (none when it is
// empty) and this server's id. Fails when the file does not read.
bool loadLicenseTrust(const QString &keysFile, const QString &serverId, LicenseTrust &trust, QString &errorText);

// This server's id: serverId when set, else derived from /etc/machine-id
// (which itself stays private); empty when neither is there.
QString serverIdentity(const QString &configured, const QString &machineIdPath = QStringLiteral("/etc/machine-id"));

} // namespace LicenseServer
