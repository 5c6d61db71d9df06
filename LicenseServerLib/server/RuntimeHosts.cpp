/*
 * Widens the IPv4 any-address into this machine's concrete IPv4 addresses, with loopback appended
 * last, and hands any other address back as a one-element list.
 */
#include "server/RuntimeHosts.h"

#include <QDebug>
#include <QNetworkInterface>

namespace LicenseServer {

QList<QHostAddress> findRuntimeHosts(const QHostAddress &host)
{
    const bool anyIPv4 = host.protocol() == QAbstractSocket::IPv4Protocol && host.toIPv4Address() == 0;
    if (!anyIPv4)
        return {host};

    const QHostAddress localHost(QHostAddress::LocalHost);
    QList<QHostAddress> hosts;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        // Loopback is skipped here so that the append after the loop cannot list it twice.
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address.toIPv4Address() != 0
            && address != localHost) {
            hosts << address;
        }
    }
    hosts << localHost;
    qDebug() << hosts;
    return hosts;
}

} // namespace LicenseServer
