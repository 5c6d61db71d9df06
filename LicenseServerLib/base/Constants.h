/*
 * Strings shared across the server, defined inline so that each is one object however many sources
 * include them.
 */
#pragma once

#include "Version.h"

#include <QString>

namespace LicenseServer {

inline const QString productVersion = QStringLiteral(NIVRALICSERVER_VERSION);
inline const QString defaultConfigFile = QStringLiteral("/etc/opt/nivralicserver/nivralicserver.ini");
inline const QString runTypeNodelocked = QStringLiteral("Nodelocked");
inline const QString runTypeFloating = QStringLiteral("Floating");

} // namespace LicenseServer
