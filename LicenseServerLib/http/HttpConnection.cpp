#include "HttpConnection.h"

#include <QStringList>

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

HttpConnection::HttpConnection(ByteStream &stream, int flushWaitMs)
    : m_stream(stream), m_device(stream.device()), m_flushWaitMs(flushWaitMs)
{
}

namespace {

bool fail(ReadError &error, ReadFailure cause, const QString &text)
{
    error = ReadError{cause, text};
    return false;
}

} // namespace

bool HttpConnection::failDisconnected(ReadError &error, const QString &errorTemplate) const
{
    return fail(error, m_stream.closedByPeer() ? ReadFailure::Closed : ReadFailure::Broken,
                errorTemplate.arg(m_stream.errorText()));
}

bool HttpConnection::readRequest(HttpRequest &request, QString &errorText, int timeoutMs)
{
    ReadError error;
    if (readRequest(request, error, timeoutMs))
        return true;
    errorText = error.text;
    return false;
}

bool HttpConnection::readRequest(HttpRequest &request, ReadError &error, int timeoutMs)
{
    const qint64 deadline = timeoutMs > 0 ? m_stream.nowMs() + timeoutMs : 0;
    QByteArray head;
    if (!readHead(head, error, deadline))
        return false;

    QString requestLine;
    HttpHeaders headers;
    QString headError;
    // The head is text up to the first NUL byte, if any.
    if (!parseHead(QString::fromUtf8(head.constData(), static_cast<int>(qstrnlen(head.constData(), head.size()))),
                   requestLine, headers, headError)) {
        return fail(error, ReadFailure::Malformed, headError);
    }

    QByteArray body;
    if (!readBody(headers, body, error, deadline))
        return false;

    const QStringList tokens = requestLine.simplified().split(QLatin1Char(' '));
    if (tokens.size() != 3)
        return fail(error, ReadFailure::Malformed, QStringLiteral("Invalid line0"));
    request = HttpRequest(tokens[0], tokens[1], tokens[2], headers, body);
    return true;
}

// The texts of each phase when the stream fails.
struct HttpConnection::ReadPhase {
    QString emptyRead;      // a read gave nothing and the stream has no error text
    QString brokenTemplate; // the stream is gone; %1 is its error text
};

// The one step of the read loop: the bytes the stream has now, up to
// maxSize, go to m_pending; with none there, one wait for the rest of the
// time-out (new bytes or a closed connection end it early, and an idle
// connection costs no wake-ups meanwhile).
bool HttpConnection::takeMore(qint64 maxSize, qint64 deadline, const ReadPhase &phase, ReadError &error)
{
    if (m_device.bytesAvailable() > 0) {
        const QByteArray bytes = m_device.read(maxSize);
        if (!bytes.isEmpty()) {
            m_pending += bytes;
            return true;
        }
        if (m_stream.errorText().isEmpty())
            return fail(error, ReadFailure::Closed, phase.emptyRead);
        return failDisconnected(error, phase.brokenTemplate);
    }
    const qint64 now = m_stream.nowMs();
    if (deadline > 0 && now > deadline)
        return fail(error, ReadFailure::TimedOut, QStringLiteral("Read timeout"));
    m_device.waitForReadyRead(deadline > 0 ? static_cast<int>(deadline - now + 1) : waitStepMs);
    if (!m_stream.isConnected())
        return failDisconnected(error, phase.brokenTemplate);
    return true;
}

bool HttpConnection::readHead(QByteArray &head, ReadError &error, qint64 deadline)
{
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
        if (m_pending.size() > headLimit)
            return fail(error, ReadFailure::HeadTooBig, QStringLiteral("Head is bigger than %1").arg(headLimit));
        static const ReadPhase headPhase{QStringLiteral("Not enough data at reading head"),
                                         QStringLiteral("Socket connection broken, error: %1")};
        if (!takeMore(headChunkSize, deadline, headPhase, error))
            return false;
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
bool HttpConnection::readBody(const HttpHeaders &headers, QByteArray &body, ReadError &error, qint64 deadline)
{
    const qint64 announced = announcedBodyLength(headers);
    if (announced > bodyLimit)
        return fail(error, ReadFailure::BodyTooBig, QStringLiteral("Body is bigger than %1").arg(bodyLimit));
    static const ReadPhase bodyPhase{QStringLiteral("Not enough data at reading body"),
                                     QStringLiteral("Socket connection broken2, error: %1")};
    while (m_pending.size() < announced) {
        if (!takeMore(announced - m_pending.size(), deadline, bodyPhase, error))
            return false;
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
        const QString name = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        // A later line replaces an earlier one, except for the body's length:
        // two different lengths leave no way to tell where the body ends.
        static const QString contentLength = QStringLiteral("Content-Length");
        if (name == contentLength && headers.contains(contentLength) && headers.value(contentLength) != value) {
            errorText = QStringLiteral("Conflicting Content-Length values \"%1\" and \"%2\"")
                            .arg(headers.value(contentLength), value);
            return false;
        }
        headers.insert(name, value);
    }
    return true;
}

bool HttpConnection::writeResponse(const HttpResponse &response, QString &errorText)
{
    return writeResponse(serialize(response), errorText);
}

bool HttpConnection::writeResponse(const QByteArray &bytes, QString &errorText)
{
    qint64 offset = 0;
    while (offset < bytes.size()) {
        const qint64 written = m_device.write(bytes.constData() + offset, bytes.size() - offset);
        if (written < 0) {
            errorText = QStringLiteral("Socket connection broken while sending, error: %1").arg(m_stream.errorText());
            return false;
        }
        offset += written;
    }
    while (m_device.bytesToWrite() > 0) {
        if (!m_device.waitForBytesWritten(m_flushWaitMs)) {
            errorText = QStringLiteral("waitForBytesWritten error: %1").arg(m_stream.errorText());
            return false;
        }
    }
    return true;
}

} // namespace LicenseServer
