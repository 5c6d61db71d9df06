// The PROXY protocol header a trusted load balancer sends before the first
// request: both versions, the headers that name no client, and every way a
// header can be wrong, cut short or late.
#include "ScriptedStream.h"
#include "base/Networks.h"
#include "http/HttpConnection.h"
#include "http/ProxyProtocol.h"

#include <QTest>

using namespace LicenseServer;

namespace {

// Ends with the blank line that completes a request, so it can be read whole when it follows a
// header. On its own it also serves as input that has no header.
const QByteArray request = "GET /status.json HTTP/1.1\r\n\r\n";

// Builds a version 2 header: signature, version and command, family, then the payload length with
// its high byte first. The 17 bytes of ipv4Addresses give the length bytes 00 11.
QByteArray binaryHeader(quint8 command, quint8 family, const QByteArray &payload)
{
    // The length is given because the signature holds a zero byte; without it the array would end
    // after four bytes.
    QByteArray header("\r\n\r\n\0\r\nQUIT\n", 12);
    // The high half of the byte is the version and the low half the command, so command 1 gives
    // 0x21 and command 0 gives 0x20.
    header += char(0x20 | command);
    header += char(family);
    header += char(payload.size() >> 8);
    header += char(payload.size() & 0xff);
    return header + payload;
}

// 192.0.2.1:56324 to 198.51.100.1:8470, then a TLV the reader must skip.
const QByteArray ipv4Addresses = QByteArray::fromHex("c0000201" "c6336401" "dc04" "2116") + QByteArray::fromHex("0300020000");
// Two addresses of 16 bytes and two ports of 2 make 36 bytes. The source port is 1 and the
// destination port 0x2116, which is 8470.
const QByteArray ipv6Addresses = QByteArray::fromHex("20010db8000000000000000000000001" "20010db8000000000000000000000002"
                                                     "0001" "2116");

} // namespace

// Each header test scripts what arrives on a stream and when, so late bytes and closed connections
// are decided by the data row.
class TestProxyProtocol : public QObject {
    Q_OBJECT

private slots:
    void readsHeaders_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("named");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::newRow("v1 TCP4") << QByteArray("PROXY TCP4 192.0.2.1 198.51.100.1 56324 8470\r\n") << true << "192.0.2.1" << 56324;
        QTest::newRow("v1 TCP6") << QByteArray("PROXY TCP6 2001:db8::1 2001:db8::2 1 8470\r\n") << true << "2001:db8::1" << 1;
        QTest::newRow("v1 UNKNOWN") << QByteArray("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n") << false << "10.0.0.7" << 40000;
        QTest::newRow("v2 TCP4 with a TLV") << binaryHeader(1, 0x11, ipv4Addresses) << true << "192.0.2.1" << 56324;
        QTest::newRow("v2 TCP6") << binaryHeader(1, 0x21, ipv6Addresses) << true << "2001:db8::1" << 1;
        QTest::newRow("v2 LOCAL health check") << binaryHeader(0, 0x00, QByteArray()) << false << "10.0.0.7" << 40000;
        // Carries the same addresses as the TCP4 row. Only the family byte differs, 0x12 for 0x11,
        // and that is enough for them to be ignored.
        QTest::newRow("v2 UDP names no client") << binaryHeader(1, 0x12, ipv4Addresses) << false << "10.0.0.7" << 40000;
    }

    // The request behind the header is read whole, from the named client.
    void readsHeaders()
    {
        QFETCH(QByteArray, header);
        ScriptedStream stream;
        // Header and request arrive together, so the header reader must leave what follows the
        // header for the HTTP connection.
        stream.sendAt(0, header + request);
        ProxiedClient client;
        QString errorText;
        QVERIFY2(readProxyHeader(stream, 1000, client, errorText), qPrintable(errorText));
        QTEST(client.named, "named");
        // Wraps the same stream, so reading goes on right behind the header, while the peer
        // address and port come from the client if one was named.
        ProxiedStream proxied(stream, client);
        QTEST(proxied.peerAddress(), "address");
        // The cast matches the int column, since QTEST needs both sides to have the same type.
        QTEST(int(proxied.peerPort()), "port");
        HttpConnection connection(proxied);
        HttpRequest parsed;
        QVERIFY2(connection.readRequest(parsed, errorText, 1000), qPrintable(errorText));
        QCOMPARE(parsed.path, QStringLiteral("/status.json"));
    }

    void refusesBadHeaders_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("closeAtMs"); // -1: stays open
        QTest::addColumn<QString>("error");
        QTest::newRow("plain request") << request << qint64(-1) << "no PROXY header from a trusted proxy";
        // The line has 11 + 120 = 131 bytes and no line end, so it passes the limit of 107 and is
        // refused for its length, not for being late.
        QTest::newRow("v1 without its end") << QByteArray("PROXY TCP4 " + QByteArray(120, '1')) << qint64(-1)
                                            << "PROXY header line longer than 107 bytes";
        QTest::newRow("v1 wrong family") << QByteArray("PROXY TCP4 2001:db8::1 2001:db8::2 1 2\r\n") << qint64(-1)
                                         << "malformed address or port in the PROXY header line";
        // One above 65535, the highest port that fits in 16 bits.
        QTest::newRow("v1 port too big") << QByteArray("PROXY TCP4 192.0.2.1 192.0.2.2 65536 2\r\n") << qint64(-1)
                                         << "malformed address or port in the PROXY header line";
        QTest::newRow("v1 missing field") << QByteArray("PROXY TCP4 192.0.2.1 192.0.2.2 1\r\n") << qint64(-1)
                                          << "malformed PROXY header line";
        QTest::newRow("v1 other protocol") << QByteArray("PROXY UDP4 192.0.2.1 192.0.2.2 1 2\r\n") << qint64(-1)
                                           << "malformed PROXY header line";
        QByteArray version3 = binaryHeader(1, 0x11, ipv4Addresses);
        // Byte 12 is the first after the signature. The value 0x31 means version 3 with command 1,
        // and the rest of the header stays valid.
        version3[12] = char(0x31);
        QTest::newRow("v2 unknown version") << version3 << qint64(-1) << "PROXY header of an unknown version or command";
        // One letter of the signature is wrong. The length of 16 is needed for the zero bytes
        // inside: 12 of signature and 4 of fixed fields.
        QTest::newRow("v2 bad signature") << QByteArray("\r\n\r\n\0\r\nQUIX\n\x21\x11\x00\x00", 16) << qint64(-1)
                                          << "malformed PROXY header";
        // The family byte promises TCP over IPv6, which needs 36 bytes of addresses, but the
        // payload has only 17.
        QTest::newRow("v2 addresses cut") << binaryHeader(1, 0x21, ipv4Addresses) << qint64(-1)
                                          << "PROXY header too short for its addresses";
        QTest::newRow("closed within") << QByteArray("PROXY TCP4 192.0") << qint64(50)
                                       << "connection closed within the PROXY header";
        // The same bytes as in the row above, but the stream stays open, so the time limit ends
        // the wait and the error differs.
        QTest::newRow("never complete") << QByteArray("PROXY TCP4 192.0") << qint64(-1)
                                        << "PROXY header not complete in time";
        // Keeps the 16 fixed bytes and 4 of the 17 announced payload bytes, so the reader knows
        // how much is still to come and waits for it.
        QTest::newRow("v2 payload late") << binaryHeader(1, 0x11, ipv4Addresses).left(20) << qint64(-1)
                                         << "PROXY header not complete in time";
    }

    void refusesBadHeaders()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, closeAtMs);
        ScriptedStream stream;
        stream.sendAt(0, bytes);
        if (closeAtMs >= 0)
            stream.closeAt(closeAtMs);
        ProxiedClient client;
        QString errorText;
        QVERIFY(!readProxyHeader(stream, 5000, client, errorText));
        QTEST(errorText, "error");
        // A refused header must not leave a client named, even when part of it was readable.
        QVERIFY(!client.named);
        // Measured on the stream's own clock: a refusal may not take longer than the limit passed
        // to readProxyHeader.
        QVERIFY(stream.nowMs() <= 5000);
    }

    void matchesTrustedNetworks_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("in the IPv4 network") << "10.1.2.3" << true;
        // An IPv4 client may show up in this form on a socket that serves both families, so it
        // must match the IPv4 network too.
        QTest::newRow("mapped into IPv6") << "::ffff:10.1.2.3" << true;
        QTest::newRow("outside") << "10.2.0.1" << false;
        QTest::newRow("single IPv6 address") << "fd00::5" << true;
        QTest::newRow("next to it") << "fd00::6" << false;
        QTest::newRow("not an address") << "" << false;
    }

    void matchesTrustedNetworks()
    {
        QFETCH(QString, address);
        const QList<Network> networks{QHostAddress::parseSubnet(QStringLiteral("10.1.0.0/16")),
                                      QHostAddress::parseSubnet(QStringLiteral("fd00::5/128"))};
        QTEST(isInNetworks(address, networks), "trusted");
    }
};

QTEST_GUILESS_MAIN(TestProxyProtocol)
#include "tst_proxyprotocol.moc"
