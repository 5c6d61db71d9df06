#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

namespace LicenseServer {

// A network as QHostAddress::parseSubnet gives it: address and prefix length.
using Network = QPair<QHostAddress, int>;

// Whether address (IPv4-mapped IPv6 included) lies in one of the networks.
bool isInNetworks(const QString &address, const QList<Network> &networks);
// The address as networks are compared with it: an IPv4-mapped one as IPv4.
QHostAddress unmappedAddress(const QString &address);
// The network as addresses are compared with it: one of IPv4-mapped IPv6
// addresses (::ffff:10.0.0.0/104) as the IPv4 network it covers.
Network unmappedNetwork(const Network &network);

} // namespace LicenseServer
