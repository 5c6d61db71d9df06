// The request and response readers over an in-memory stream with a scripted clock, and the
// response writer over real loopback connections, its server end driven on a
// thread without an event loop as in the daemon.
#include "ScriptedStream.h"
#include "http/HttpConnection.h"
#include "http/SocketStream.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <unistd.h>
#include <thread>

using namespace LicenseServer;

// Checks what the request and response readers accept, refuse and report, and how long they wait,
// then checks the bytes and failures of the response writer. Rows of byte pieces go through script
// onto a simulated clock. readFrom reads them with a blocking call and takeFrom by polling, and
// both hand back a ReadResult to compare with the row's columns. Writer tests need a connected
// LoopbackPair before they ask for its descriptor. They then run the write in a ServerEnd, whose
// thread must be joined before its results are looked at.
Q_DECLARE_METATYPE(LicenseServer::ReadFailure)

namespace {

// Keeps the bare descriptor where the base class would wrap it in a QTcpSocket of this thread, so
// a ServerEnd can use it from another thread. The server does not close what it collects; the
// ServerEnd given a descriptor does.
class DescriptorServer : public QTcpServer {
public:
    QList<qintptr> descriptors;

protected:
    void incomingConnection(qintptr descriptor) override { descriptors << descriptor; }
};

// A client socket and the descriptor of its accepted server end.
struct LoopbackPair {
    // Has to stay alive for as long as the accept is awaited, since the descriptor arrives through
    // its incomingConnection.
    DescriptorServer server;
    QTcpSocket client;

    // Returns true once both ends exist, which takes two waits. The client can be connected while
    // the accept is still pending in the system, and incomingConnection runs only when the event
    // loop does, which qWaitFor provides.
    bool connect()
    {
        // No port is given, so the system picks a free one. That is why serverPort is asked for
        // after listen.
        server.listen(QHostAddress::LocalHost);
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        return client.waitForConnected(5000)
            && QTest::qWaitFor([this] { return !server.descriptors.isEmpty(); }, 5000);
    }
    // Call it only after connect returned true: first() on an empty list is not allowed.
    qintptr serverEnd() const { return server.descriptors.first(); }
};

// Writes one response from the server end of a connection, on a thread of its own.
class ServerEnd {
public:
    // Starts the thread at once. The descriptor, the wait and the job are copied into it, but
    // whatever the job captured by reference stays the caller's and has to outlive the thread, so
    // tests declare those variables before the ServerEnd.
    ServerEnd(qintptr descriptor, int flushWaitMs, std::function<void(HttpConnection &)> job)
        : m_thread([=] {
              // Stream and connection are built on the thread that uses them. The descriptor is
              // closed after the job has returned, which is also how the client learns that the
              // answer is over.
              SocketStream stream(static_cast<int>(descriptor));
              HttpConnection connection(stream, flushWaitMs);
              job(connection);
              ::close(static_cast<int>(descriptor));
          })
    {
    }
    // Joins when a failed check leaves the test early, too. Destroying a thread that is still
    // joinable would end the whole program, and the job may still be writing to the test's locals.
    ~ServerEnd() { wait(); }

    // Can be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing. The join also makes what the job wrote to the test's
    // variables visible to the calling thread.
    void wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

// What one attempt gave. The tests look at request when ok is true and at error when it is false.
// If takeFrom runs out of input, ok stays false without a failure having been reported.
struct ReadResult {
    bool ok = false;
    HttpRequest request;
    ReadError error;
    qint64 atMs = 0; // on the stream's clock, when the read returned
};

// A stream that sends the pieces 50 ms apart, and closes after them if asked.
void script(ScriptedStream &stream, const QByteArrayList &pieces, bool closeAfter)
{
    // With three pieces they are due at 0, 50 and 100 ms and the close at 150 ms. With no pieces
    // the close would be due at 0.
    qint64 at = 0;
    for (const QByteArray &piece : pieces) {
        stream.sendAt(at, piece);
        at += 50;
    }
    if (closeAfter)
        stream.closeAt(at);
}

// Reads one request from such a stream.
ReadResult readFrom(const QByteArrayList &pieces, bool closeAfter, int timeoutMs)
{
    // A time-out of 0 means waiting without limit. The times are those of the scripted clock, so a
    // read that gives up after 1500 ms need not take that long in reality.
    ScriptedStream stream;
    script(stream, pieces, closeAfter);
    HttpConnection connection(stream);
    ReadResult result;
    result.ok = connection.readRequest(result.request, result.error, timeoutMs);
    result.atMs = stream.nowMs();
    return result;
}

// The same without blocking, as a lease loop takes heartbeats: each piece is
// taken as it comes, and the request once it is whole.
ReadResult takeFrom(const QByteArrayList &pieces, bool closeAfter)
{
    // Starts by asking before anything was received, so an empty connection has to answer
    // Incomplete. After that each round moves the clock to the next event, receives what is due
    // and asks again, until the answer is something other than Incomplete.
    ScriptedStream stream;
    script(stream, pieces, closeAfter);
    HttpConnection connection(stream);
    ReadResult result;
    HttpConnection::Taking taking;
    while ((taking = connection.takeRequestNow(result.request, result.error)) == HttpConnection::Taking::Incomplete) {
        // A negative time means the script has no more events. Without this exit a request that
        // stays incomplete would loop forever; with it, taking is still Incomplete and ok becomes
        // false.
        if (stream.nextEventMs() < 0)
            break;
        stream.advanceTo(stream.nextEventMs());
        stream.receiveNow();
    }
    result.ok = taking == HttpConnection::Taking::Taken;
    result.atMs = stream.nowMs();
    return result;
}

// Gives the headers as one comparable text, such as "Content-Length=0;X-A=2;x-a=3". Sorting makes
// it independent of the container's order, and puts upper-case names before lower-case ones.
QString headerText(const HttpHeaders &headers)
{
    QStringList pairs;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        pairs << it.key() + QLatin1Char('=') + it.value();
    pairs.sort();
    return pairs.join(QLatin1Char(';'));
}

} // namespace

// The slots ending in _data fill the table for the slot of the same name, which then runs once per
// row. Columns are matched by name, so the strings in addColumn, QFETCH and QTEST have to agree.
class TestHttpConnection : public QObject {
    Q_OBJECT

private slots:
    // The expected Content-Length is the length the reader settled on, not the text that was sent:
    // it is 0 when the header is absent, negative or not a number.
    void readsRequests_data()
    {
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::addColumn<QString>("requestLine");
        QTest::addColumn<QString>("headers");
        QTest::addColumn<QByteArray>("body");

        // "GET /" is 5 bytes and " HTTP/1.1" is 9, hence the 14 taken off to make a request line
        // of exactly 65536 bytes.
        const QByteArray limitPath = "GET /" + QByteArray(65536 - 14, 'a') + " HTTP/1.1";
        QCOMPARE(limitPath.size(), 65536);
        const QByteArray fullBody(65536, 'b');

        QTest::newRow("crlf") << QByteArrayList{"GET /static/x.css HTTP/1.1\r\n\r\n"}
                              << "GET /static/x.css HTTP/1.1" << "Content-Length=0" << QByteArray();
        QTest::newRow("lf only") << QByteArrayList{"GET /static/x.css HTTP/1.1\n\n"}
                                 << "GET /static/x.css HTTP/1.1" << "Content-Length=0" << QByteArray();
        // Any run of blanks or tabs separates the parts of the request line. The test joins them
        // again with single blanks, so the expected text differs from the input.
        QTest::newRow("tab and two blanks") << QByteArrayList{"GET\t/a  HTTP/1.0\r\n\r\n"}
                                            << "GET /a HTTP/1.0" << "Content-Length=0" << QByteArray();
        // The end of the head is "\r\n\r\n" spread over three pieces, so it has to be found across
        // receives and not within a single one.
        QTest::newRow("head split across line ends") << QByteArrayList{"PUT /x HTTP/1.1\r", "\n\r", "\n"}
                                                     << "PUT /x HTTP/1.1" << "Content-Length=0" << QByteArray();
        // The name ends at the first colon, so the one before the port stays in the value; blanks
        // around the value are dropped.
        QTest::newRow("colon in value") << QByteArrayList{"GET / HTTP/1.1\r\nHost:  example.org:8470 \r\n\r\n"}
                                        << "GET / HTTP/1.1" << "Content-Length=0;Host=example.org:8470" << QByteArray();
        // Names differing in case are separate entries: the second X-A replaces the first, while
        // x-a stays beside it.
        QTest::newRow("later header wins, case kept")
            << QByteArrayList{"GET / HTTP/1.1\r\nX-A: 1\r\nX-A: 2\r\nx-a: 3\r\n\r\n"}
            << "GET / HTTP/1.1" << "Content-Length=0;X-A=2;x-a=3" << QByteArray();
        // For requests the length is looked up by its exact spelling. The header is kept under its
        // own name, the length counts as 0, and the four bytes that follow are not taken as body.
        QTest::newRow("lower-case content-length ignored")
            << QByteArrayList{"POST / HTTP/1.1\r\ncontent-length: 4\r\n\r\nbody"}
            << "POST / HTTP/1.1" << "Content-Length=0;content-length=4" << QByteArray();
        QTest::newRow("repeated equal lengths")
            << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nbody"}
            << "POST / HTTP/1.1" << "Content-Length=4" << QByteArray("body");
        QTest::newRow("body in the same packet") << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"}
                                                 << "POST / HTTP/1.1" << "Content-Length=4" << QByteArray("body");
        QTest::newRow("body in pieces")
            << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab", "cdef", "ghij"}
            << "POST / HTTP/1.1" << "Content-Length=10" << QByteArray("abcdefghij");
        // The body ends after "ab". The length decides, not how much has already arrived.
        QTest::newRow("bytes beyond the announced length are not body")
            << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcd"}
            << "POST / HTTP/1.1" << "Content-Length=2" << QByteArray("ab");
        QTest::newRow("negative length") << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: -2147483647\r\n\r\nab"}
                                         << "POST / HTTP/1.1" << "Content-Length=0" << QByteArray();
        QTest::newRow("length not a number") << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n"}
                                             << "POST / HTTP/1.1" << "Content-Length=0" << QByteArray();
        QTest::newRow("body of exactly 65536")
            << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", fullBody}
            << "POST / HTTP/1.1" << "Content-Length=65536" << fullBody;
        // The limit applies to the head without its closing blank line. When the first piece is
        // in, 65536 bytes are there with no end in sight, and the reader still has to wait for the
        // second piece.
        QTest::newRow("head of exactly 65536 still waited on")
            << QByteArrayList{limitPath, "\r\n\r\n"} << QString::fromLatin1(limitPath) << "Content-Length=0" << QByteArray();
    }

    void readsRequests()
    {
        QFETCH(QByteArrayList, pieces);
        // Taken twice: the second time, the head is recalled rather than parsed.
        for (const ReadResult &result : {readFrom(pieces, false, 0), takeFrom(pieces, false), takeFrom(pieces, false)}) {
            QVERIFY2(result.ok, qPrintable(result.error.text));
            QTEST(QStringList({result.request.method, result.request.path, result.request.protocolVersion}).join(' '),
                  "requestLine");
            QTEST(headerText(result.request.headers), "headers");
            QTEST(result.request.body, "body");
        }
    }

    // Requests that arrive together are read one by one.
    void readsPipelinedRequestsInTurn()
    {
        ScriptedStream stream;
        stream.sendAt(0, "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nonePOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\ntw");
        stream.sendAt(500, "oGET /c HTTP/1.1\r\n\r\n");
        HttpConnection connection(stream);
        QStringList read;
        HttpRequest request;
        QString error;
        while (connection.readRequest(request, error, 1000))
            read << request.path + QLatin1Char(' ') + QString::fromLatin1(request.body);
        QCOMPARE(read, QStringList({"/a one", "/b two", "/c "}));
        QCOMPARE(error, QStringLiteral("Read timeout"));
    }

    // Taken without blocking, they come out the same, and a request dripping
    // in byte by byte is whole once its last byte came.
    void takesRequestsWithoutBlocking()
    {
        ScriptedStream stream;
        // Each request is 42 bytes: 18 for the request line, 19 for the length header, 2 for the
        // blank line and 3 of body. With one byte per millisecond from 0, the last bytes come at
        // 41 and 83.
        const QByteArray bytes = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nonePOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\ntwo";
        for (int i = 0; i < bytes.size(); ++i)
            stream.sendAt(i, bytes.mid(i, 1));
        HttpConnection connection(stream);
        QStringList read;
        HttpRequest request;
        ReadError error;
        while (stream.nextEventMs() >= 0) {
            stream.advanceTo(stream.nextEventMs());
            stream.receiveNow();
            // Asked after every single byte, so a request taken too early or too late would show
            // in its time. The two-argument arg fills both places at once, so a '%' in the path is
            // not taken for a place marker.
            if (connection.takeRequestNow(request, error) == HttpConnection::Taking::Taken)
                read << QStringLiteral("%1 %2 at %3").arg(request.path, QString::fromLatin1(request.body)).arg(stream.nowMs());
        }
        QCOMPARE(read, QStringList({"/a one at 41", "/b two at 83"}));
        // Nothing may be left over: a request handed out twice would be Taken here.
        QCOMPARE(connection.takeRequestNow(request, error), HttpConnection::Taking::Incomplete);
    }

    void rejectsRequests_data()
    {
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::addColumn<bool>("closeAfter");
        QTest::addColumn<QString>("error");
        // A column of this type needs the metatype declaration at the top of the file. The cause
        // is checked beside the text because callers can tell failures apart by it without
        // comparing messages.
        QTest::addColumn<ReadFailure>("cause");
        const QString closed = QStringLiteral("The remote host closed the connection");
        QTest::newRow("two tokens") << QByteArrayList{"GET /a\r\n\r\n"} << false << "Invalid line0" << ReadFailure::Malformed;
        QTest::newRow("four tokens") << QByteArrayList{"GET /a b HTTP/1.1\r\n\r\n"} << false << "Invalid line0" << ReadFailure::Malformed;
        // Two line ends make a complete head with an empty request line, which is refused for not
        // having three parts; it is not skipped.
        QTest::newRow("empty head") << QByteArrayList{"\n\n"} << false << "Invalid line0" << ReadFailure::Malformed;
        QTest::newRow("header without colon") << QByteArrayList{"GET / HTTP/1.1\r\n  Bogus line \r\n\r\n"} << false
                                              << "Invalid header string \"Bogus line\"" << ReadFailure::Malformed;
        // A value cut at a NUL would pass for another (a token with junk behind it).
        QTest::newRow("NUL in a value")
            << QByteArrayList{QByteArray("GET / HTTP/1.1\r\nAuthorization: Bearer t\0junk\r\n\r\n", 48)} << false
            << "Control character in the head line \"Authorization: Bearer t?junk\"" << ReadFailure::Malformed;
        // Control characters are shown as '?' in the message, so the text of the error does not
        // carry them on.
        QTest::newRow("escape in a value") << QByteArrayList{"GET / HTTP/1.1\r\nX: a\x1b[2Jb\r\n\r\n"} << false
                                           << "Control character in the head line \"X: a?[2Jb\"" << ReadFailure::Malformed;
        // The length is given because a QByteArray built from a plain literal stops at the first
        // NUL. It counts 5 bytes up to the slash, the NUL, 9 for the version and 4 for the line
        // ends, 19 in all.
        QTest::newRow("NUL in the path") << QByteArrayList{QByteArray("GET /\0 HTTP/1.1\r\n\r\n", 19)} << false
                                         << "Control character in the head line \"GET /? HTTP/1.1\"" << ReadFailure::Malformed;
        // A message with two lengths has no length: which body is meant cannot be told.
        QTest::newRow("conflicting lengths")
            << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"} << false
            << "Conflicting Content-Length values \"2\" and \"3\"" << ReadFailure::Malformed;
        // No body byte is sent: the announced length alone is enough to refuse, before anything is
        // waited for.
        QTest::newRow("body one byte too long") << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"}
                                                << false << "Body is bigger than 65536" << ReadFailure::BodyTooBig;
        // There is no line end and no close here, so the refusal has to come from the size itself,
        // one byte above the longest head accepted.
        QTest::newRow("head one byte too long") << QByteArrayList{QByteArray(65537, 'a')} << false
                                                << "Head is bigger than 65536" << ReadFailure::HeadTooBig;
        // The peer closing in mid-request is an error of its own cause, not a time-out. The two
        // texts, "broken" and "broken2", tell whether it happened in the head or in the body.
        QTest::newRow("closed inside the head") << QByteArrayList{"GET / HT"} << true
                                                << "Socket connection broken, error: " + closed << ReadFailure::Closed;
        QTest::newRow("closed inside the body")
            << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"} << true
            << "Socket connection broken2, error: " + closed << ReadFailure::Closed;
    }

    // The blocking and the polling reader have to fail with the same text and cause. Polling stops
    // at the first answer that is not Incomplete, so a refusal that came out as Incomplete would
    // leave the error empty and fail here.
    void rejectsRequests()
    {
        QFETCH(QByteArrayList, pieces);
        QFETCH(bool, closeAfter);
        for (const ReadResult &result :
             {readFrom(pieces, closeAfter, 0), takeFrom(pieces, closeAfter), takeFrom(pieces, closeAfter)}) {
            QVERIFY(!result.ok);
            QTEST(result.error.text, "error");
            QTEST(result.error.cause, "cause");
        }
    }

    // Answers as the etcd gateway and the client tool read them; '|' ends
    // each answer read, and the row's last text is the failure, if any.
    void readsResponses_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("closeAfter");
        QTest::addColumn<QStringList>("read");
        const QString closed = QStringLiteral("The remote host closed the connection");
        // Unlike for requests, the lower-case content-length counts: the second answer ends at
        // once with an empty body, where an answer without a length would go on to the close. The
        // third read then times out on the open connection.
        QTest::newRow("by length, kept alive")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}HTTP/1.1 404 Not found\r\ncontent-length: 0\r\n\r\n")
            << false << QStringList{"200 OK {}", "404 Not found ", "no answer in time"};
        // Sizes are hexadecimal and what follows the semicolon is skipped. The chunks of 4 and 2
        // bytes join to "body{}", and the trailer after the zero chunk has to be consumed without
        // becoming part of the body.
        QTest::newRow("chunked, with an extension and trailers")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=1\r\nbody\r\n2\r\n{}\r\n0\r\nT: v\r\n\r\n")
            << true << QStringList{"200 OK body{}", closed};
        // With neither a length nor chunks the close ends the body, so here it completes the
        // answer. Once a length or a chunk size was announced, an early close is a failure and the
        // partial body is not handed out.
        QTest::newRow("up to the close") << QByteArray("HTTP/1.0 503 Unavailable\r\n\r\nno leader") << true
                                         << QStringList{"503 Unavailable no leader", closed};
        QTest::newRow("truncated body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"hea") << true
                                        << QStringList{closed};
        QTest::newRow("truncated chunk") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc")
                                         << true << QStringList{closed};
        QTest::newRow("bad chunk size") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
                                        << false << QStringList{"bad chunk in the answer"};
        // Refused on the size line, before any data of the chunk is there, so a huge announced
        // size does not have to be received first.
        QTest::newRow("chunks beyond the limit")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffff\r\n") << false
            << QStringList{"the answer is bigger than 64 bytes"};
        QTest::newRow("announced beyond the limit") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n")
                                                    << false << QStringList{"the answer announces 65 bytes, more than 64"};
        // The stream stays open, so the refusal has to come while reading, as soon as the body
        // passes 64 bytes, and not at a close.
        QTest::newRow("beyond the limit up to the close")
            << QByteArray("HTTP/1.1 200 OK\r\n\r\n") + QByteArray(65, 'x') << false
            << QStringList{"the answer is bigger than 64 bytes"};
        QTest::newRow("negative length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n") << false
                                         << QStringList{"the answer's Content-Length '-5' is not a length"};
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << false
                                  << QStringList{"not an HTTP answer: SSH-2.0-OpenSSH"};
    }

    // Reads answers from one connection until the first failure and adds its text as the last
    // entry, so a row also checks that nothing is left over after the last good answer. The close
    // at 100 ms comes well before the 1000 ms time-out, and 64 is the body limit that the rows
    // rely on.
    void readsResponses()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, closeAfter);
        ScriptedStream stream;
        stream.sendAt(0, bytes);
        if (closeAfter)
            stream.closeAt(100);
        HttpConnection connection(stream);
        HttpResponse response;
        ReadError error;
        QStringList read;
        while (connection.readResponse(response, error, 1000, 64))
            read << QStringLiteral("%1 %2 %3").arg(response.statusCode).arg(response.reason, QString::fromUtf8(response.body));
        read << error.text;
        QTEST(read, "read");
    }

    // Time-outs are checked by the scripted clock, so the expected moments can be exact. The
    // reader gives up once the limit has been passed, which is why 1500 ms ends at 1501 and 1000
    // ms at 1001.
    void headTimeout()
    {
        // A silent peer: one wait for the whole time-out, then the failure.
        ReadResult result = readFrom({}, false, 1500);
        QCOMPARE(result.error.text, QStringLiteral("Read timeout"));
        QCOMPARE(result.error.cause, ReadFailure::TimedOut);
        QCOMPARE(result.atMs, 1501);

        // Without a time-out a late request is still read.
        ScriptedStream late;
        late.sendAt(60000, "GET / HTTP/1.1\r\n\r\n");
        HttpConnection connection(late);
        HttpRequest request;
        QString error;
        QVERIFY2(connection.readRequest(request, error, 0), qPrintable(error));

        // The time-out covers the whole request: a stalled body ends with it.
        ScriptedStream stalled;
        // The close at 30000 ms would give a different error, so "Read timeout" at 1001 ms shows
        // that the wait ended by the time-out.
        stalled.sendAt(0, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789").closeAt(30000);
        HttpConnection stalledConnection(stalled);
        QVERIFY(!stalledConnection.readRequest(request, error, 1000));
        QCOMPARE(error, QStringLiteral("Read timeout"));
        QCOMPARE(stalled.nowMs(), 1001);

        // So does a head dripped a byte at a time, each in time for the last.
        ScriptedStream dripping;
        // The head has 128 bytes, so at 900 ms each the last one would come at 114300 ms. No
        // single gap is near 30000 ms, so a time-out restarted by each byte would let the request
        // through.
        const QByteArray head = "GET / HTTP/1.1\r\nX-Slow: " + QByteArray(100, 'x') + "\r\n\r\n";
        for (int i = 0; i < head.size(); ++i)
            dripping.sendAt(i * 900, head.mid(i, 1));
        HttpConnection drippingConnection(dripping);
        QVERIFY(!drippingConnection.readRequest(request, error, 30000));
        QCOMPARE(error, QStringLiteral("Read timeout"));
        QVERIFY2(dripping.nowMs() > 30000 && dripping.nowMs() <= 32000, qPrintable(QString::number(dripping.nowMs())));
    }

    // The client's small read buffer and 64 MiB of body make sure that the sockets fill up long
    // before the answer is out. The writer then has to give up after its 500 ms without progress,
    // rather than hold its thread.
    void writerGivesUpOnPeerThatStopsReading()
    {
        LoopbackPair pair;
        pair.client.setReadBufferSize(1024);
        QVERIFY(pair.connect());

        // Starts as the opposite of what is expected, so the check cannot pass unless the job has
        // stored a result.
        bool written = true;
        QString error;
        ServerEnd writer(pair.serverEnd(), 500, [&](HttpConnection &connection) {
            written = connection.writeResponse(makeContentResponse(QByteArray(64 << 20, 'x'), QStringLiteral("text/plain")),
                                               error);
        });
        writer.wait(); // the client's event loop does not run: nothing is read
        QVERIFY(!written);
        QVERIFY2(error.startsWith(QStringLiteral("waitForBytesWritten error: ")), qPrintable(error));
    }

    void writerDeliversTheWireForm_data()
    {
        QTest::addColumn<int>("bodyBytes");
        QTest::newRow("small answer") << 0;
        // Larger than the socket takes at once: it goes out in pieces, each
        // carrying on where the last stopped.
        QTest::newRow("answer in pieces") << (8 << 20);
    }

    // The client has to read while the thread writes, or a large answer would stall as in the test
    // before. The lambda given to qWaitFor does that, and ends when the client is no longer
    // connected, after the ServerEnd has closed its descriptor.
    void writerDeliversTheWireForm()
    {
        QFETCH(int, bodyBytes);
        LoopbackPair pair;
        QVERIFY(pair.connect());
        QTcpSocket &client = pair.client;
        // The body is a run of numbers, "0 1 2 3 ", so a piece that is lost, repeated or out of
        // place changes the bytes. It may pass bodyBytes by a few, since whole numbers are added.
        QByteArray body;
        for (int i = 0; body.size() < bodyBytes; ++i)
            body += QByteArray::number(i) + ' ';
        const HttpResponse response =
            bodyBytes == 0 ? makeNotFoundResponse() : makeContentResponse(body, QStringLiteral("text/plain"));
        bool written = false;
        QString error;
        ServerEnd writer(pair.serverEnd(), HttpConnection::defaultFlushWaitMs,
                         [&](HttpConnection &connection) { written = connection.writeResponse(response, error); });
        QByteArray received;
        QVERIFY(QTest::qWaitFor([&] {
            received += client.readAll();
            return client.state() != QAbstractSocket::ConnectedState;
        }, 10000));
        received += client.readAll();
        // Joined before written and error are read, since the thread stores them. Seeing the
        // connection closed does not by itself order those accesses.
        writer.wait();
        QVERIFY2(written, qPrintable(error));
        QCOMPARE(received, serialize(response));
    }
};

// Provides an application object without a GUI, which the event loop behind qWaitFor and the
// sockets need. The moc file has to be included below because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestHttpConnection)
#include "tst_httpconnection.moc"
