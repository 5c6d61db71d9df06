/*
 * Reads the PROXY header off a stream with blocking calls and reports the client it names.
 * readProxyHeader takes six bytes, enough to tell the text form from the binary one, and hands
 * over to the matching reader. Both readers get their bytes through readExactly, which takes no
 * more than it is asked for, so the request behind the header stays in the device. One absolute
 * deadline covers all the reads, and named is set only after every check has passed.
 */
#include "http/ProxyProtocol.h"

#include <QHostAddress>
#include <QtEndian>

#include <algorithm>

namespace LicenseServer {

namespace {

// The longest version 1 line the protocol allows, CR LF included.
constexpr int maxTextHeader = 107;
// The length is given because the signature holds a zero byte, at which a plain C string would
// end.
const QByteArray binarySignature("\r\n\r\n\0\r\nQUIT\n", 12);

// Reads exactly count bytes, waiting for more only when none are buffered.
bool readExactly(ByteStream &stream, int count, qint64 deadlineMs, QByteArray &bytes, QString &errorText)
{
    QIODevice &device = stream.device();
    bytes.clear();
    while (bytes.size() < count) {
        // Buffered bytes are taken before the clock is looked at, so a header already here is
        // accepted even past the deadline.
        if (device.bytesAvailable() > 0) {
            bytes += device.read(count - bytes.size());
            continue;
        }
        const qint64 left = deadlineMs - stream.nowMs();
        if (left <= 0) {
            errorText = QStringLiteral("PROXY header not complete in time");
            return false;
        }
        // A wait lasts a second at most, so a false result may only mean that this step ran out;
        // the loop goes on unless the connection is gone. With 2500 ms left and no data it waits
        // about 1000, 1000 and 500 ms.
        if (!device.waitForReadyRead(static_cast<int>(qMin<qint64>(left, 1000))) && !stream.isConnected()) {
            errorText = QStringLiteral("connection closed within the PROXY header");
            return false;
        }
    }
    return true;
}

// Takes "0" and "8470", refuses "08470", "+80", "65536" and empty text. The port is written even
// on refusal (65537 leaves 1), so only the result tells whether it counts.
bool parsePort(const QByteArray &text, quint16 &port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    // No sign, no leading zeros: the protocol writes ports plainly.
    ok = ok && value <= 65535 && !text.startsWith('+') && (text == "0" || !text.startsWith('0'));
    port = static_cast<quint16>(value);
    return ok;
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 8470\r\n"; the first six bytes
// are read already.
bool readTextHeader(ByteStream &stream, qint64 deadlineMs, ProxiedClient &client, QString &errorText)
{
    QByteArray line = "PROXY ";
    // The line's length is unknown until its CR LF, so it is read byte by byte. The end is tested
    // before the limit: a line of exactly 107 bytes with its CR LF still passes.
    while (!line.endsWith("\r\n")) {
        QByteArray byte;
        if (line.size() >= maxTextHeader) {
            errorText = QStringLiteral("PROXY header line longer than 107 bytes");
            return false;
        }
        if (!readExactly(stream, 1, deadlineMs, byte, errorText))
            return false;
        line += byte;
    }
    // Each single space splits, so a doubled space adds an empty field and the count of six no
    // longer fits.
    const QList<QByteArray> fields = line.chopped(2).split(' ');
    if (fields.size() >= 2 && fields[1] == "UNKNOWN")
        return true;
    const bool tcp4 = fields.value(1) == "TCP4";
    if (fields.size() != 6 || (!tcp4 && fields[1] != "TCP6")) {
        errorText = QStringLiteral("malformed PROXY header line");
        return false;
    }
    QHostAddress source;
    QHostAddress destination;
    quint16 destinationPort = 0;
    const auto family = tcp4 ? QAbstractSocket::IPv4Protocol : QAbstractSocket::IPv6Protocol;
    // Both addresses must be of the announced family: an IPv6 address after TCP4 is refused. The
    // destination is checked but not kept.
    if (!source.setAddress(QString::fromLatin1(fields[2])) || source.protocol() != family
        || !destination.setAddress(QString::fromLatin1(fields[3])) || destination.protocol() != family
        || !parsePort(fields[4], client.port) || !parsePort(fields[5], destinationPort)) {
        errorText = QStringLiteral("malformed address or port in the PROXY header line");
        return false;
    }
    client.named = true;
    client.address = source.toString();
    return true;
}

// The 12-byte signature, version and command, family, length, addresses and
// then TLVs, which are skipped. The first six bytes are read already.
bool readBinaryHeader(const QByteArray &start, ByteStream &stream, qint64 deadlineMs, ProxiedClient &client,
                      QString &errorText)
{
    QByteArray rest;
    // Ten more bytes complete the fixed 16: signature 12, version and command 1, family 1, length
    // 2.
    if (!readExactly(stream, 10, deadlineMs, rest, errorText))
        return false;
    const QByteArray fixed = start + rest;
    if (!fixed.startsWith(binarySignature)) {
        errorText = QStringLiteral("malformed PROXY header");
        return false;
    }
    const auto versionAndCommand = static_cast<quint8>(fixed[12]);
    const auto family = static_cast<quint8>(fixed[13]);
    const quint16 length = qFromBigEndian<quint16>(fixed.constData() + 14);
    // The high four bits are the version, the low four the command: 0x21 is version 2, command 1,
    // and 0x20 is the local command.
    if (versionAndCommand >> 4 != 2 || (versionAndCommand & 0x0f) > 1) {
        errorText = QStringLiteral("PROXY header of an unknown version or command");
        return false;
    }
    QByteArray payload;
    // The payload is read before the command and family are judged, so that even a header naming
    // no client is consumed whole.
    if (length > 0 && !readExactly(stream, length, deadlineMs, payload, errorText))
        return false;
    const bool local = (versionAndCommand & 0x0f) == 0;
    // 0x11: TCP over IPv4; 0x21: TCP over IPv6. Anything else names no client.
    if (local || (family != 0x11 && family != 0x21))
        return true;
    const int addressSize = family == 0x11 ? 4 : 16;
    // Two addresses and two ports of 2 bytes each: 12 bytes for IPv4, 36 for IPv6.
    if (payload.size() < 2 * addressSize + 4) {
        errorText = QStringLiteral("PROXY header too short for its addresses");
        return false;
    }
    const auto *bytes = reinterpret_cast<const quint8 *>(payload.constData());
    // QHostAddress takes an IPv4 address as a number in host order, hence the conversion, but an
    // IPv6 address as its 16 bytes in network order.
    const QHostAddress source = family == 0x11 ? QHostAddress(qFromBigEndian<quint32>(bytes)) : QHostAddress(bytes);
    client.named = true;
    client.address = source.toString();
    // The source port follows both addresses, at offset 8 for IPv4 and 32 for IPv6.
    client.port = qFromBigEndian<quint16>(bytes + 2 * addressSize);
    return true;
}

} // namespace

bool readProxyHeader(ByteStream &stream, qint64 deadlineMs, ProxiedClient &client, QString &errorText)
{
    // Cleared first, so that a header naming no client leaves nothing from an earlier use.
    client = ProxiedClient();
    QByteArray start;
    if (!readExactly(stream, 6, deadlineMs, start, errorText))
        return false;
    if (start == "PROXY ")
        return readTextHeader(stream, deadlineMs, client, errorText);
    if (binarySignature.startsWith(start))
        return readBinaryHeader(start, stream, deadlineMs, client, errorText);
    errorText = QStringLiteral("no PROXY header from a trusted proxy");
    return false;
}

} // namespace LicenseServer
