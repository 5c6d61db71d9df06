#pragma once

#include <QHostAddress>
#include <QList>

namespace LicenseServer {

// The addresses under which clients may reach a server listening on host.
QList<QHostAddress> findRuntimeHosts(const QHostAddress &host);

} // namespace LicenseServer
