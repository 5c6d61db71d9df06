#include "http/HttpConnection.h"

#include <QStringList>
#include <QVector>

#include <algorithm>

namespace LicenseServer {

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

// The texts of each phase when the stream fails.
struct HttpConnection::ReadPhase {
    QString emptyRead;      // a read gave nothing and the stream has no error text
    QString brokenTemplate; // the stream is gone; %1 is its error text
    QString timedOut;
    QString headTooBig;     // %1 is the limit
};

const HttpConnection::ReadPhase &HttpConnection::requestHeadPhase()
{
    static const ReadPhase phase{QStringLiteral("Not enough data at reading head"),
                                 QStringLiteral("Socket connection broken, error: %1"), QStringLiteral("Read timeout"),
                                 QStringLiteral("Head is bigger than %1")};
    return phase;
}

const HttpConnection::ReadPhase &HttpConnection::requestBodyPhase()
{
    static const ReadPhase phase{QStringLiteral("Not enough data at reading body"),
                                 QStringLiteral("Socket connection broken2, error: %1"), QStringLiteral("Read timeout"),
                                 QString()};
    return phase;
}

bool HttpConnection::readRequest(HttpRequest &request, ReadError &error, int timeoutMs)
{
    const qint64 deadline = timeoutMs > 0 ? m_stream.nowMs() + timeoutMs : 0;
    while (true) {
        Shortfall shortfall;
        switch (takeBufferedRequest(request, error, shortfall)) {
        case Taking::Taken:
            return true;
        case Taking::Failed:
            return false;
        case Taking::Incomplete:
            break;
        }
        if (!takeMore(shortfall.missing, deadline, *shortfall.phase, error))
            return false;
    }
}

HttpConnection::Taking HttpConnection::takeRequestNow(HttpRequest &request, ReadError &error)
{
    while (m_device.bytesAvailable() > 0) {
        const QByteArray bytes = m_device.read(m_device.bytesAvailable());
        m_pending += bytes;
        m_bytesReceived += bytes.size();
    }
    Shortfall shortfall;
    const Taking taking = takeBufferedRequest(request, error, shortfall);
    // What arrived with the close is taken first, as a blocking read does.
    if (taking == Taking::Incomplete && !m_stream.isConnected()) {
        failDisconnected(error, shortfall.phase->brokenTemplate);
        return Taking::Failed;
    }
    return taking;
}

ReadError HttpConnection::requestTimedOut()
{
    return {ReadFailure::TimedOut, requestHeadPhase().timedOut};
}

QString HttpConnection::writeFailureText() const
{
    return QStringLiteral("waitForBytesWritten error: %1").arg(m_stream.errorText());
}

// One request from the bytes read so far, without reading more. The head's
// end is searched from where the last try stopped, and a head is parsed
// once, so that a request dripping in costs no more than one arriving whole.
HttpConnection::Taking HttpConnection::takeBufferedRequest(HttpRequest &request, ReadError &error,
                                                           Shortfall &shortfall)
{
    if (m_head.length < 0) {
        for (; m_head.scanned < m_pending.size(); ++m_head.scanned) {
            if (m_head.scanner.feed(m_pending[m_head.scanned])) {
                m_head.length = m_head.scanned + 1;
                break;
            }
        }
        if (m_head.length < 0) {
            if (m_pending.size() > headLimit)
                return failTaking(error, ReadFailure::HeadTooBig, requestHeadPhase().headTooBig.arg(headLimit));
            shortfall = {&requestHeadPhase(), headChunkSize};
            return Taking::Incomplete;
        }
        if (!parseOrRecallHead(error))
            return Taking::Failed;
    }
    const qint64 size = m_head.length + m_head.parsed.bodyLength;
    if (m_pending.size() < size) {
        shortfall = {&requestBodyPhase(), size - m_pending.size()};
        return Taking::Incomplete;
    }
    const QByteArray body = m_pending.mid(m_head.length, static_cast<int>(m_head.parsed.bodyLength));
    m_pending.remove(0, static_cast<int>(size));
    const ParsedHead head = std::move(m_head.parsed);
    m_head = HeadInProgress();
    if (head.requestLine.size() != 3) {
        error = ReadError{ReadFailure::Malformed, QStringLiteral("Invalid line0")};
        return Taking::Failed;
    }
    request = HttpRequest();
    request.method = head.requestLine[0];
    request.path = head.requestLine[1];
    request.protocolVersion = head.requestLine[2];
    request.headers = head.headers;
    request.body = body;
    return Taking::Taken;
}

// The head found at the start of m_pending, parsed, or as it was parsed
// before by this thread.
bool HttpConnection::parseOrRecallHead(ReadError &error)
{
    // Per thread, so that no lock is needed: the loops serve every held
    // connection from a few threads.
    thread_local RecentHeads recentHeads;
    if (const ParsedHead *known = recentHeads.find(m_pending.constData(), m_head.length)) {
        m_head.parsed = *known;
        return true;
    }
    // A NUL or another control character in the head is refused by
    // parseHead: a value cut at it would pass for another.
    ParsedHead parsed;
    QString line, headError;
    if (!parseHead(QString::fromUtf8(m_pending.constData(), m_head.length), line, parsed.headers, headError)) {
        failTaking(error, ReadFailure::Malformed, headError);
        return false;
    }
    parsed.bodyLength = announcedBodyLength(parsed.headers);
    if (parsed.bodyLength > bodyLimit) {
        failTaking(error, ReadFailure::BodyTooBig, QStringLiteral("Body is bigger than %1").arg(bodyLimit));
        return false;
    }
    parsed.requestLine = line.simplified().split(QLatin1Char(' '));
    // Whatever the peer announced, the body taken is this long.
    parsed.headers.insert(QStringLiteral("Content-Length"), QString::number(parsed.bodyLength));
    // A credential is not kept beyond its own request.
    if (m_head.length <= RecentHeads::longestKept
        && headerValue(parsed.headers, QStringLiteral("Authorization")).isNull()) {
        parsed.bytes = m_pending.left(m_head.length);
        recentHeads.keep(parsed);
    }
    m_head.parsed = std::move(parsed);
    return true;
}

HttpConnection::Taking HttpConnection::failTaking(ReadError &error, ReadFailure cause, const QString &text)
{
    m_head = HeadInProgress();
    error = ReadError{cause, text};
    return Taking::Failed;
}

bool HttpConnection::queueResponse(const QByteArray &bytes, QString &errorText)
{
    if (m_device.write(bytes) == bytes.size())
        return true;
    errorText = sendFailureText();
    return false;
}

QString HttpConnection::sendFailureText() const
{
    return QStringLiteral("Socket connection broken while sending, error: %1").arg(m_stream.errorText());
}

// The one step of the read loop: the bytes the stream has now, up to
// maxSize, go to m_pending; with none there, one wait for the rest of the
// time-out (new bytes or a closed connection end it early, and an idle
// connection costs no wake-ups meanwhile).
bool HttpConnection::takeMore(qint64 maxSize, qint64 deadline, const ReadPhase &phase, ReadError &error)
{
    if (m_device.bytesAvailable() > 0) {
        // No more than is there: the array is kept as the pending bytes, and
        // a long-held connection would keep a whole chunk's room for a
        // heartbeat's few bytes.
        const QByteArray bytes = m_device.read(qMin(maxSize, m_device.bytesAvailable()));
        if (!bytes.isEmpty()) {
            m_pending += bytes;
            m_bytesReceived += bytes.size();
            return true;
        }
        if (m_stream.errorText().isEmpty())
            return fail(error, ReadFailure::Closed, phase.emptyRead);
        return failDisconnected(error, phase.brokenTemplate);
    }
    const qint64 now = m_stream.nowMs();
    if (deadline > 0 && now > deadline)
        return fail(error, ReadFailure::TimedOut, phase.timedOut);
    m_device.waitForReadyRead(deadline > 0 ? static_cast<int>(deadline - now + 1) : waitStepMs);
    // What arrived with the close is still read.
    if (!m_stream.isConnected() && m_device.bytesAvailable() == 0)
        return failDisconnected(error, phase.brokenTemplate);
    return true;
}

bool HttpConnection::readHead(QByteArray &head, ReadError &error, qint64 deadline, const ReadPhase &phase)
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
            return fail(error, ReadFailure::HeadTooBig, phase.headTooBig.arg(headLimit));
        if (!takeMore(headChunkSize, deadline, phase, error))
            return false;
    }
}

qint64 announcedBodyLength(const HttpHeaders &headers)
{
    bool ok = false;
    const qint64 announced = headers.value(QStringLiteral("Content-Length")).toInt(&ok);
    return ok && announced > 0 ? announced : 0;
}

bool HttpConnection::takeExactly(qint64 size, QByteArray &bytes, ReadError &error, qint64 deadline,
                                 const ReadPhase &phase)
{
    while (m_pending.size() < size) {
        if (!takeMore(size - m_pending.size(), deadline, phase, error))
            return false;
    }
    bytes = m_pending.left(static_cast<int>(size));
    m_pending.remove(0, static_cast<int>(size));
    return true;
}

const HttpConnection::ReadPhase &HttpConnection::responsePhase()
{
    static const ReadPhase phase{QStringLiteral("the connection closed before the answer ended"),
                                                 QStringLiteral("%1"), QStringLiteral("no answer in time"),
                                                 QStringLiteral("the answer's head is bigger than %1 bytes")};
    return phase;
}

bool HttpConnection::readResponse(HttpResponse &response, ReadError &error, int timeoutMs, qint64 bodyLimit)
{
    const qint64 deadline = timeoutMs > 0 ? m_stream.nowMs() + timeoutMs : 0;
    return takeResponseHead(response, error, deadline)
        && readResponseBody(response.headers, response.body, error, deadline, bodyLimit);
}

bool HttpConnection::readResponseHead(HttpResponse &response, ReadError &error, int timeoutMs)
{
    return takeResponseHead(response, error, timeoutMs > 0 ? m_stream.nowMs() + timeoutMs : 0);
}

bool HttpConnection::readResponseBody(const HttpResponse &head, QByteArray &body, ReadError &error, int timeoutMs,
                                      qint64 bodyLimit)
{
    return readResponseBody(head.headers, body, error, timeoutMs > 0 ? m_stream.nowMs() + timeoutMs : 0, bodyLimit);
}

bool HttpConnection::takeResponseHead(HttpResponse &response, ReadError &error, qint64 deadline)
{
    QByteArray head;
    if (!readHead(head, error, deadline, responsePhase()))
        return false;
    QString statusLine;
    HttpHeaders headers;
    QString headError;
    const bool parsed = parseHead(QString::fromUtf8(head), statusLine, headers, headError);
    const QStringList tokens = statusLine.split(QLatin1Char(' '));
    bool statusOk = false;
    const int status = tokens.value(1).toInt(&statusOk);
    if (!tokens.first().startsWith(QLatin1String("HTTP/1.")) || !statusOk)
        return fail(error, ReadFailure::Malformed, QStringLiteral("not an HTTP answer: %1").arg(statusLine.left(80)));
    if (!parsed)
        return fail(error, ReadFailure::Malformed, headError);
    response = HttpResponse{tokens.first(), status, headers, QByteArray(), statusLine.section(QLatin1Char(' '), 2)};
    return true;
}

bool HttpConnection::readResponseBody(const HttpHeaders &headers, QByteArray &body, ReadError &error, qint64 deadline,
                                      qint64 bodyLimit)
{
    if (headerValue(headers, QStringLiteral("Transfer-Encoding")).contains(QLatin1String("chunked"), Qt::CaseInsensitive))
        return readChunks(body, error, deadline, bodyLimit);
    const QString lengthText = headerValue(headers, QStringLiteral("Content-Length"));
    if (!lengthText.isNull()) {
        bool ok = false;
        const qint64 length = lengthText.toLongLong(&ok);
        if (!ok || length < 0)
            return fail(error, ReadFailure::Malformed,
                        QStringLiteral("the answer's Content-Length '%1' is not a length").arg(lengthText.left(40)));
        if (length > bodyLimit)
            return fail(error, ReadFailure::BodyTooBig,
                        QStringLiteral("the answer announces %1 bytes, more than %2").arg(length).arg(bodyLimit));
        return takeExactly(length, body, error, deadline, responsePhase());
    }
    // The body runs up to the close.
    while (takeMore(bodyLimit + 1 - m_pending.size(), deadline, responsePhase(), error)) {
        if (m_pending.size() > bodyLimit)
            return fail(error, ReadFailure::BodyTooBig, QStringLiteral("the answer is bigger than %1 bytes").arg(bodyLimit));
    }
    if (error.cause != ReadFailure::Closed)
        return false;
    body = m_pending;
    m_pending.clear();
    return true;
}

bool HttpConnection::readChunks(QByteArray &body, ReadError &error, qint64 deadline, qint64 bodyLimit)
{
    QByteArray chunk;
    while (takeChunk(chunk, error, deadline, bodyLimit - body.size())) {
        if (chunk.isEmpty())
            return true;
        body += chunk;
    }
    return false;
}

bool HttpConnection::readChunk(QByteArray &chunk, ReadError &error, int timeoutMs, qint64 chunkLimit)
{
    return takeChunk(chunk, error, timeoutMs > 0 ? m_stream.nowMs() + timeoutMs : 0, chunkLimit);
}

// One chunk of a chunked body; empty for the last, after its trailers.
bool HttpConnection::takeChunk(QByteArray &chunk, ReadError &error, qint64 deadline, qint64 chunkLimit)
{
    QByteArray line;
    if (!readLine(line, error, deadline))
        return false;
    bool ok = false;
    const qint64 size = line.split(';').first().trimmed().toLongLong(&ok, 16);
    if (!ok || size < 0)
        return fail(error, ReadFailure::Malformed, QStringLiteral("bad chunk in the answer"));
    if (size > chunkLimit)
        return fail(error, ReadFailure::BodyTooBig, QStringLiteral("the answer is bigger than %1 bytes").arg(chunkLimit));
    if (size == 0) {
        chunk.clear();
        // Trailers, up to an empty line.
        while (readLine(line, error, deadline) && !line.isEmpty()) {
        }
        return error.cause == ReadFailure::None;
    }
    if (!takeExactly(size + 2, chunk, error, deadline, responsePhase()))
        return false;
    chunk.chop(2);
    return true;
}

// One line of a chunked body, without its CR LF; no longer than a head.
bool HttpConnection::readLine(QByteArray &line, ReadError &error, qint64 deadline)
{
    int end;
    while ((end = m_pending.indexOf("\r\n")) < 0) {
        if (m_pending.size() > headLimit)
            return fail(error, ReadFailure::Malformed, QStringLiteral("bad chunk in the answer"));
        if (!takeMore(headChunkSize, deadline, responsePhase(), error))
            return false;
    }
    line = m_pending.left(end);
    m_pending.remove(0, end + 2);
    return true;
}

namespace {

// Tabs separate; every other control character has no place in a head line.
bool hasControlCharacter(const QStringRef &line)
{
    return std::any_of(line.cbegin(), line.cend(), [](QChar c) {
        return (c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7f;
    });
}

} // namespace

// Lines are looked at in place: only the names and values kept are copied.
bool parseHead(const QString &head, QString &requestLine, HttpHeaders &headers, QString &errorText)
{
    const QVector<QStringRef> lines = head.splitRef(QLatin1Char('\n'));
    for (const QStringRef &line : lines) {
        if (hasControlCharacter(line.trimmed())) {
            QString shown = line.trimmed().toString();
            std::replace_if(shown.begin(), shown.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; },
                            QLatin1Char('?'));
            errorText = QStringLiteral("Control character in the head line \"%1\"").arg(shown);
            return false;
        }
    }
    requestLine = lines.first().trimmed().toString();
    for (int i = 1; i < lines.size(); ++i) {
        const QStringRef line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            errorText = QStringLiteral("Invalid header string \"%1\"").arg(line.toString());
            return false;
        }
        const QString name = line.left(colon).trimmed().toString();
        const QString value = line.mid(colon + 1).trimmed().toString();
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

bool HttpConnection::writeResponse(const QByteArray &bytes, QString &errorText, int flushWaitMs)
{
    const int waitMs = flushWaitMs < 0 ? m_flushWaitMs : flushWaitMs;
    qint64 offset = 0;
    while (offset < bytes.size()) {
        const qint64 written = m_device.write(bytes.constData() + offset, bytes.size() - offset);
        if (written < 0) {
            errorText = sendFailureText();
            return false;
        }
        offset += written;
    }
    while (m_device.bytesToWrite() > 0) {
        if (!m_device.waitForBytesWritten(waitMs)) {
            errorText = writeFailureText();
            return false;
        }
    }
    return true;
}

} // namespace LicenseServer
