/*
 * Fixed texts shared across the server as inline constants, so that all sources including them use
 * the same QString objects.
 */
#pragma once

#include <QString>

namespace LicenseServer {

inline const QString productVersion = QStringLiteral("1.2.0");
inline const QString defaultConfigFile = QStringLiteral("/etc/opt/nivralicserver/nivralicserver.ini");
inline const QString runTypeNodelocked = QStringLiteral("Nodelocked");
inline const QString runTypeFloating = QStringLiteral("Floating");

} // namespace LicenseServer
