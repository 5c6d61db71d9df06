#pragma once

#include "http/ByteStream.h"
#include "http/ConnectionTenant.h"
#include "http/HeadEnd.h"
#include "http/HttpMessages.h"
#include "http/RecentHeads.h"

#include <memory>

namespace LicenseServer {

// Why reading a request failed; the text says it in words.
enum class ReadFailure { None, TimedOut, Closed, Broken, HeadTooBig, BodyTooBig, Malformed };

struct ReadError {
    ReadFailure cause = ReadFailure::None;
    QString text;
};

// The one HTTP/1.1 codec: reads requests and responses from a byte stream
// it does not own, and writes them, with blocking calls meant for a thread
// without an event loop; a connection watched by an event loop takes its
// requests and queues its answers without blocking instead. Bytes read beyond the end of one message (a
// pipelined heartbeat, say) are kept for the next call. The daemon reads
// requests with it; the etcd gateway, the client tool and the tests read
// responses.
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
    // Without blocking: one whole request from what the stream has read
    // (Taken), not yet all of it (Incomplete), or a failure with the texts
    // readRequest gives.
    enum class Taking { Taken, Incomplete, Failed };
    Taking takeRequestNow(HttpRequest &request, ReadError &error);
    // What readRequest says when its time runs out.
    static ReadError requestTimedOut();
    // Reads one response within timeoutMs: its body by Content-Length,
    // chunked, or up to the close, and at most bodyLimit bytes.
    bool readResponse(HttpResponse &response, ReadError &error, int timeoutMs, qint64 bodyLimit);
    // For an answer that streams (a watch): its head, and then each chunk of
    // its chunked body as it comes; an empty chunk is the last. Without a
    // time-out (0) they wait as long as the connection stays open.
    bool readResponseHead(HttpResponse &response, ReadError &error, int timeoutMs);
    bool readChunk(QByteArray &chunk, ReadError &error, int timeoutMs, qint64 chunkLimit);
    // The body of an answer whose head readResponseHead took, whole: by
    // Content-Length, chunked or up to the close, at most bodyLimit bytes.
    bool readResponseBody(const HttpResponse &head, QByteArray &body, ReadError &error, int timeoutMs,
                          qint64 bodyLimit);
    bool writeResponse(const HttpResponse &response, QString &errorText);
    // Sends a message serialized once (a response sent many times, a request).
    // flushWaitMs, when not negative, replaces the connection's own wait.
    bool writeResponse(const QByteArray &serializedResponse, QString &errorText, int flushWaitMs = -1);
    // Without blocking: what the stream does not send now waits in it.
    bool queueResponse(const QByteArray &serializedResponse, QString &errorText);
    // What writeResponse says when its answer could not be sent in time.
    QString writeFailureText() const;
    bool writeRequest(const QByteArray &serializedRequest, QString &errorText)
    {
        return writeResponse(serializedRequest, errorText);
    }
    int flushWaitMs() const { return m_flushWaitMs; }
    // Whoever serves the connection may watch it for a tenant on an event
    // loop; without this, handlers keep the connection on their thread.
    void acceptTenants() { m_takesTenants = true; }
    bool takesTenants() const { return m_takesTenants; }
    void setTenant(std::unique_ptr<ConnectionTenant> tenant) { m_tenant = std::move(tenant); }
    std::unique_ptr<ConnectionTenant> takeTenant() { return std::move(m_tenant); }
    // Bytes taken from the stream so far.
    qint64 bytesReceived() const { return m_bytesReceived; }

private:
    struct ReadPhase;
    static const ReadPhase &requestHeadPhase();
    static const ReadPhase &requestBodyPhase();
    static const ReadPhase &responsePhase();
    // How much more an incomplete request needs, and in which phase.
    struct Shortfall {
        const ReadPhase *phase = nullptr;
        qint64 missing = 0;
    };
    Taking takeBufferedRequest(HttpRequest &request, ReadError &error, Shortfall &shortfall);
    bool parseOrRecallHead(ReadError &error);
    Taking failTaking(ReadError &error, ReadFailure cause, const QString &text);
    QString sendFailureText() const;
    bool readHead(QByteArray &head, ReadError &error, qint64 deadline, const ReadPhase &phase);
    bool readResponseBody(const HttpHeaders &headers, QByteArray &body, ReadError &error, qint64 deadline,
                          qint64 bodyLimit);
    bool takeResponseHead(HttpResponse &response, ReadError &error, qint64 deadline);
    bool readChunks(QByteArray &body, ReadError &error, qint64 deadline, qint64 bodyLimit);
    bool takeChunk(QByteArray &chunk, ReadError &error, qint64 deadline, qint64 chunkLimit);
    bool readLine(QByteArray &line, ReadError &error, qint64 deadline);
    bool takeExactly(qint64 size, QByteArray &bytes, ReadError &error, qint64 deadline, const ReadPhase &phase);
    bool takeMore(qint64 maxSize, qint64 deadline, const ReadPhase &phase, ReadError &error);
    // The failure of a stream that is no longer connected.
    bool failDisconnected(ReadError &error, const QString &errorTemplate) const;

    ByteStream &m_stream;
    QIODevice &m_device;
    int m_flushWaitMs;
    // Read from the stream but not yet part of a message.
    QByteArray m_pending;
    // The head of the request at the start of m_pending, as far as it is known.
    struct HeadInProgress {
        HeadEndScanner scanner;
        int scanned = 0;
        int length = -1; // -1 until its end is found
        ParsedHead parsed;
    } m_head;
    qint64 m_bytesReceived = 0;
    bool m_takesTenants = false;
    std::unique_ptr<ConnectionTenant> m_tenant;
};

// The announced body length: 0 when absent, not a 32-bit number or negative.
qint64 announcedBodyLength(const HttpHeaders &headers);

// Splits a head into its request line and header map.
bool parseHead(const QString &head, QString &requestLine, HttpHeaders &headers, QString &errorText);

} // namespace LicenseServer
