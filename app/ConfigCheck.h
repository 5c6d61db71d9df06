#pragma once

#include <QString>

// nivralicserver --check-config: reads the configuration, the license
// directory and the usage journal's path as a start would, prints what it
// found to standard output and returns the exit code: 0 when nothing is
// wrong, 1 when anything is (each problem printed on its own line).
// Run as root, it first becomes user (the package's service user when
// user is empty and that user exists): the service reads the files as that
// user, and a file only root may read would pass here and fail there.
int checkConfiguration(const QString &configFile, const QString &user = QString());

// The user the package runs the service as.
inline const QString serviceUserName = QStringLiteral("nivralic");

// nivralicserver --server-id: prints the id that license files are bound to
// (serverId when the configuration sets it, else derived from the machine
// id); 1 when there is none.
int printServerId(const QString &configFile);

// nivralicserver --check-policy FILE: "FILE: N rules" and 0, or the line
// and reason of every bad line and 1.
int checkPolicy(const QString &policyFile);
