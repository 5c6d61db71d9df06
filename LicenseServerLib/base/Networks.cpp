/*
 * Tests whether an address lies in one of several networks, reading an IPv4-mapped IPv6 address as
 * plain IPv4 first. Networks are compared as given, so a mapped one must have gone through
 * unmappedNetwork beforehand.
 */
#include "base/Networks.h"

#include <QtEndian>

#include <algorithm>

namespace LicenseServer {

QHostAddress unmappedAddress(const QString &address)
{
    QHostAddress peer(address);
    bool mapped = false;
    const quint32 ipv4 = peer.toIPv4Address(&mapped);
    return mapped ? QHostAddress(ipv4) : peer;
}

Network unmappedNetwork(const Network &network)
{
    // A prefix shorter than 96 also covers addresses that are not IPv4-mapped, so no IPv4 network
    // equals it.
    if (network.first.protocol() != QAbstractSocket::IPv6Protocol || network.second < 96)
        return network;
    const Q_IPV6ADDR bytes = network.first.toIPv6Address();
    const bool mapped = std::all_of(bytes.c, bytes.c + 10, [](quint8 byte) { return byte == 0; }) && bytes[10] == 0xff
        && bytes[11] == 0xff;
    if (!mapped)
        return network;
    return {QHostAddress(qFromBigEndian<quint32>(bytes.c + 12)), network.second - 96};
}

bool isInNetworks(const QString &address, const QList<Network> &networks)
{
    const QHostAddress peer = unmappedAddress(address);
    for (const Network &network : networks) {
        if (peer.isInSubnet(network))
            return true;
    }
    return false;
}

} // namespace LicenseServer
