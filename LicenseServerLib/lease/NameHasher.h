#pragma once

#include <QByteArray>
#include <QString>

namespace LicenseServer {

// With hideUserNames on, the user and host names clients send are replaced,
// as soon as they arrive, by a keyed hash ("~" and twelve hex digits): the
// same name always gives the same hash under one key, so holders can still
// be told apart, counted and removed, but the names appear nowhere. The key
// is made once and kept beside the usage journal (or, without a journal,
// lives as long as the process).
class NameHasher {
public:
    // Off: names pass unchanged.
    NameHasher() = default;

    // On, with the key in keyFile (created, owner-only, when missing), or a
    // key of this process alone when keyFile is empty. False, with the
    // reason, when the file cannot be read or made.
    bool enable(const QString &keyFile, QString &errorText);

    bool isOn() const { return !m_key.isEmpty(); }
    // The hash of name; an empty name stays empty.
    QString hide(const QString &name) const;

private:
    QByteArray m_key;
};

} // namespace LicenseServer
