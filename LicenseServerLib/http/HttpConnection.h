#pragma once

#include "ByteStream.h"
#include "HttpMessages.h"

namespace LicenseServer {

// Finds the end of a request head: the first empty line, with lines ending in
// LF or CR LF. Fed one byte at a time.
class HeadEndScanner {
public:
    // Returns true once the byte completes the head.
    bool feed(char byte);

private:
    int m_state = 0;
};

// Why reading a request failed; the text says it in words.
enum class ReadFailure { None, TimedOut, Closed, Broken, HeadTooBig, BodyTooBig, Malformed };

struct ReadError {
    ReadFailure cause = ReadFailure::None;
    QString text;
};

// Blocking HTTP endpoint over a byte stream that it does not own. Meant for a
// thread without an event loop. Bytes read beyond the end of one request (a
// pipelined heartbeat, say) are kept for the next call.
class HttpConnection {
public:
    static constexpr int headLimit = 65536;
    static constexpr int bodyLimit = 65536;
    static constexpr int headChunkSize = 4096;
    static constexpr int waitStepMs = 1000; // one wait when there is no time-out
    static constexpr int defaultFlushWaitMs = 30000;

    explicit HttpConnection(ByteStream &stream, int flushWaitMs = defaultFlushWaitMs);

    ByteStream &stream() const { return m_stream; }

    // Reads one request. timeoutMs > 0 limits the wait for the whole request,
    // head and body: a client that drips bytes cannot hold the connection.
    bool readRequest(HttpRequest &request, ReadError &error, int timeoutMs);
    bool readRequest(HttpRequest &request, QString &errorText, int timeoutMs);
    bool writeResponse(const HttpResponse &response, QString &errorText);
    // The same for a response serialized once and sent many times.
    bool writeResponse(const QByteArray &serializedResponse, QString &errorText);

private:
    bool readHead(QByteArray &head, ReadError &error, qint64 deadline);
    bool readBody(const HttpHeaders &headers, QByteArray &body, ReadError &error, qint64 deadline);
    struct ReadPhase;
    bool takeMore(qint64 maxSize, qint64 deadline, const ReadPhase &phase, ReadError &error);
    // The failure of a stream that is no longer connected.
    bool failDisconnected(ReadError &error, const QString &errorTemplate) const;

    ByteStream &m_stream;
    QIODevice &m_device;
    int m_flushWaitMs;
    // Read from the stream but not yet part of a request.
    QByteArray m_pending;
};

// The announced body length: 0 when absent, not a 32-bit number or negative.
qint64 announcedBodyLength(const HttpHeaders &headers);

// Splits a head into its request line and header map.
bool parseHead(const QString &head, QString &requestLine, HttpHeaders &headers, QString &errorText);

} // namespace LicenseServer
