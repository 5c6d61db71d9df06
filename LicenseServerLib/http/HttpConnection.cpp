#include "HttpConnection.h"

#include <QElapsedTimer>
#include <QTcpSocket>

namespace LicenseServer {

bool HeadEndScanner::feed(char byte)
{
    // States: 0 inside a line, 1 after CR, 2 after a line end,
    // 3 after a line end and a CR, 4 end of head.
    static constexpr int onCr[] = {1, 1, 3, 1};
    static constexpr int onLf[] = {2, 2, 4, 4};
    if (byte == '\r')
        m_state = onCr[m_state];
    else if (byte == '\n')
        m_state = onLf[m_state];
    else
        m_state = 0;
    return m_state == 4;
}

HttpConnection::HttpConnection(QTcpSocket &socket, int flushWaitMs)
    : m_socket(socket), m_flushWaitMs(flushWaitMs)
{
}

bool HttpConnection::readRequest(HttpRequest &request, QString &errorText, int timeoutMs)
{
    QByteArray head;
    if (!readHead(head, errorText, timeoutMs))
        return false;

    QString requestLine;
    HttpHeaders headers;
    // The head is text up to the first NUL byte, if any.
    if (!parseHead(QString::fromUtf8(head.constData(), static_cast<int>(qstrnlen(head.constData(), head.size()))),
                   requestLine, headers, errorText)) {
        return false;
    }

    QByteArray body;
    if (!readBody(headers, body, errorText))
        return false;

    const QStringList tokens = requestLine.simplified().split(QLatin1Char(' '));
    if (tokens.size() != 3) {
        errorText = QStringLiteral("Invalid line0");
        return false;
    }
    request = HttpRequest(tokens[0], tokens[1], tokens[2], headers, body);
    return true;
}

bool HttpConnection::readHead(QByteArray &head, QString &errorText, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    HeadEndScanner scanner;
    int scanned = 0;
    while (true) {
        for (; scanned < m_pending.size(); ++scanned) {
            if (scanner.feed(m_pending[scanned])) {
                head = m_pending.left(scanned + 1);
                m_pending.remove(0, scanned + 1);
                return true;
            }
        }
        if (m_pending.size() > headLimit) {
            errorText = QStringLiteral("Head is bigger than %1").arg(headLimit);
            return false;
        }
        if (m_socket.bytesAvailable() > 0) {
            const QByteArray chunk = m_socket.read(headChunkSize);
            if (chunk.isEmpty()) {
                errorText = m_socket.errorString().isEmpty()
                    ? QStringLiteral("Not enough data at reading head")
                    : QStringLiteral("Socket connection broken, error: %1").arg(m_socket.errorString());
                return false;
            }
            m_pending += chunk;
            continue;
        }
        if (timeoutMs > 0 && timer.elapsed() > timeoutMs) {
            errorText = QStringLiteral("Read timeout");
            return false;
        }
        m_socket.waitForReadyRead(waitStepMs);
        if (m_socket.state() != QAbstractSocket::ConnectedState) {
            errorText = QStringLiteral("Socket connection broken, error: %1").arg(m_socket.errorString());
            return false;
        }
    }
}

qint64 announcedBodyLength(const HttpHeaders &headers)
{
    bool ok = false;
    const qint64 announced = headers.value(QStringLiteral("Content-Length")).toInt(&ok);
    return ok && announced > 0 ? announced : 0;
}

// The body is exactly the announced bytes; what follows stays pending for the
// next request on this connection.
bool HttpConnection::readBody(const HttpHeaders &headers, QByteArray &body, QString &errorText)
{
    const qint64 announced = announcedBodyLength(headers);
    if (announced > bodyLimit) {
        errorText = QStringLiteral("Body is bigger than %1").arg(bodyLimit);
        return false;
    }
    while (m_pending.size() < announced) {
        if (m_socket.bytesAvailable() <= 0) {
            m_socket.waitForReadyRead(waitStepMs);
            if (m_socket.state() != QAbstractSocket::ConnectedState) {
                errorText = QStringLiteral("Socket connection broken2, error: %1").arg(m_socket.errorString());
                return false;
            }
            continue;
        }
        const QByteArray piece = m_socket.read(announced - m_pending.size());
        if (piece.isEmpty()) {
            errorText = m_socket.errorString().isEmpty()
                ? QStringLiteral("Not enough data at reading body")
                : QStringLiteral("Socket connection broken2, error: %1").arg(m_socket.errorString());
            return false;
        }
        m_pending += piece;
    }
    body = m_pending.left(static_cast<int>(announced));
    m_pending.remove(0, static_cast<int>(announced));
    return true;
}

bool parseHead(const QString &head, QString &requestLine, HttpHeaders &headers, QString &errorText)
{
    const QStringList lines = head.split(QLatin1Char('\n'));
    requestLine = lines.first().trimmed();
    for (int i = 1; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            errorText = QStringLiteral("Invalid header string \"%1\"").arg(line);
            return false;
        }
        headers.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    return true;
}

bool HttpConnection::writeResponse(const HttpResponse &response, QString &errorText)
{
    const QByteArray bytes = serialize(response);
    qint64 offset = 0;
    while (offset < bytes.size()) {
        const qint64 written = m_socket.write(bytes.constData() + offset, bytes.size() - offset);
        if (written < 0) {
            errorText = QStringLiteral("Socket connection broken while sending, error: %1").arg(m_socket.errorString());
            return false;
        }
        offset += written;
    }
    while (m_socket.bytesToWrite() > 0) {
        if (!m_socket.waitForBytesWritten(m_flushWaitMs)) {
            errorText = QStringLiteral("waitForBytesWritten error: %1").arg(m_socket.errorString());
            return false;
        }
    }
    return true;
}

} // namespace LicenseServer
