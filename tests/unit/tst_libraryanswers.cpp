// The client library's reading of what a server says, against a scripted
// server on loopback: answers too big, endless, dripping, garbage or forged
// end with a clear code, in bounded time and memory, and nothing the server
// sent reaches the application raw.
#include "nivralic/nivralic.h"

#include <QElapsedTimer>
#include <QTest>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The length is counted from the body in bytes, so the head and the body agree whatever a row
// passes in: "<html>" goes out with Content-Length: 6. A row built on this can therefore only fail
// for what its body says, not for its framing.
QByteArray jsonAnswer(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

// A whole, well-formed grant: 65 bytes of head and 101 of body, 166 in all. The rows for slow and
// cut-off answers depend on that size.
const QByteArray grant = jsonAnswer(
    R"({"lease": "0123456789ab", "heartbeatTimeout": 10, "license": {}, "result": true, "sessionToken": "t"})");

// Accepts one connection, reads the request, then sends its script: the
// answer (a byte every dripMs when dripping), and then, when endless, the
// same bytes again until the client goes; then it closes.
class ScriptedServer {
public:
    // Binding and listening happen here, before the thread starts, so port() is valid as soon as
    // the object exists and a client may connect before serve() reaches accept: the connection
    // waits in the backlog.
    ScriptedServer(const QByteArray &answer, int dripMs, bool endless)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which lets the system pick a free one;
        // getsockname below reads back which it was. Tests running side by side thus do not fight
        // over a fixed port.
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The capture copies the answer into the thread's own closure. The constructor's reference
        // may be to a temporary, such as the grant with garbage appended, which is gone once the
        // constructor returns.
        m_thread = std::thread([=] { serve(answer, dripMs, endless); });
    }
    // The order matters: the flag ends the send loops, the shutdowns wake a thread blocked in
    // accept, recv or send, and the listener is closed only after the join, when serve() can no
    // longer use its descriptor.
    ~ScriptedServer()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        {
            // serve() closes the connection and sets it to -1 under this same mutex, so the
            // descriptor cannot be closed, and its number reused, between the test and the
            // shutdown.
            const std::lock_guard<std::mutex> locker(m_mutex);
            if (m_connection >= 0)
                ::shutdown(m_connection, SHUT_RDWR);
        }
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    void serve(const QByteArray &answer, int dripMs, bool endless)
    {
        // A negative result is also how a server that no client reached ends: the destructor's
        // shutdown of the listener makes accept fail.
        const int connection = ::accept(m_listener, nullptr, nullptr);
        if (connection < 0)
            return;
        {
            const std::lock_guard<std::mutex> locker(m_mutex);
            m_connection = connection;
        }
        char request[4096];
        (void)::recv(connection, request, sizeof request, 0);
        // Without dripping the whole answer is one piece, so the inner loop runs once per round;
        // with dripping it runs once per byte.
        const int piece = dripMs > 0 ? 1 : answer.size();
        do {
            for (int offset = 0; offset < answer.size() && !m_stop; offset += piece) {
                // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a
                // SIGPIPE that would kill the test program. The error sets the flag, which ends
                // both loops; for an endless script this is the usual way out.
                if (::send(connection, answer.constData() + offset, qMin(piece, answer.size() - offset), MSG_NOSIGNAL) < 0)
                    m_stop = true;
                if (dripMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(dripMs));
            }
        } while (endless && !m_stop);
        const std::lock_guard<std::mutex> locker(m_mutex);
        ::close(connection);
        m_connection = -1;
    }

    int m_listener;
    quint16 m_port = 0;
    std::thread m_thread;
    // Atomic because it is set from both sides: by the destructor, and by the serving thread when
    // a send fails.
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    // The open connection, or -1 before accept and after close. Guarded by m_mutex.
    int m_connection = -1;
};

// Holds the last event of a lease as "code: message". The mutex lets the callback run on a thread
// other than the test's while the test polls text().
struct Ended {
    std::mutex mutex;
    QString told;
    // Static, as the C interface takes a plain function pointer; the object comes back through
    // user_data, so it has to outlive the lease. The message is copied into a QString before
    // returning.
    static void record(nivralic_lease *, nivralic_event, int code, const char *message, void *self)
    {
        auto *ended = static_cast<Ended *>(self);
        const std::lock_guard<std::mutex> locker(ended->mutex);
        ended->told = QStringLiteral("%1: %2").arg(QLatin1String(nivralic_code_name(code)), QString::fromUtf8(message));
    }
    QString text()
    {
        const std::lock_guard<std::mutex> locker(mutex);
        return told;
    }
};

// Covers newline, carriage return and escape (0x1b), which could break a log line or steer a
// terminal, and delete (0x7f), which lies above the first range.
bool hasControlCharacters(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

} // namespace

class TestLibraryAnswers : public QObject {
    Q_OBJECT

private slots:
    void acquireAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("dripMs");
        QTest::addColumn<bool>("endless");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("garbage") << QByteArray("\x01\x02 hello\r\n\r\n") << 0 << false << "bad_answer"
                                 << "the server's answer is not HTTP/1.1";
        // No blank line ever comes, so the head does not end. Four rounds make exactly 16384
        // bytes, and the fifth goes past the 16 KiB limit.
        QTest::newRow("endless head") << QByteArray(4096, 'x') << 0 << true << "bad_answer"
                                      << "the answer's head is longer than 16 KiB";
        QTest::newRow("endless body") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") + QByteArray(4096, '{') << 0 << true
                                      << "bad_answer" << "the answer's body has no length";
        // The declared 10485760 bytes are 10 × 1024 × 1024, far over the limit of 64 KiB that the
        // message names.
        QTest::newRow("10 MiB answer") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n")
                                              + QByteArray(4096, ' ')
                                       << 0 << true << "bad_answer" << "the answer's body is longer than 64 KiB";
        // The chunked framing is valid and holds "{}", yet it is refused like an answer without
        // any length: only Content-Length counts.
        QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
                                 << 0 << false << "bad_answer" << "the answer's body has no length";
        // Both lengths are right and equal; the repetition alone is enough for a refusal.
        QTest::newRow("two lengths") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}")
                                     << 0 << false << "bad_answer" << "the answer's Content-Length is not one number";
        QTest::newRow("not json") << jsonAnswer("<html>") << 0 << false << "bad_answer"
                                  << "the server's answer to the acquire is not a JSON object";
        // 166 bytes at 100 ms each take over 16 seconds, while no gap comes near the 1500 ms
        // timeout. A limit on each read would not fire here; only one on the whole answer does.
        QTest::newRow("slow drip") << grant << 100 << false << "timed_out" << "no answer in time";
        // Fifty bytes end inside the Content-Length line, so the client has not even a whole head
        // when the connection closes.
        QTest::newRow("closed half way") << grant.left(50) << 0 << false << "connection_lost"
                                         << "the server closed the connection without a whole answer";
        // The doubled backslashes make these JSON escapes, so the control characters appear only
        // once the JSON is decoded. Newline, escape and carriage return each become "?", and the
        // printable "[31m" stays.
        QTest::newRow("forged denial")
            << jsonAnswer("{\"message\": \"Seat taken.\\n\\u001b[31mAcquire seat from license 'X'\\r\", "
                          "\"reason\": \"all_taken\", \"result\": false, \"retryAfter\": 30}")
            << 0 << false << "all_taken" << "Seat taken.??[31mAcquire seat from license 'X'?";
        // A reason the library does not know still passes the server's message on; the next row
        // shows the same for a denial without a reason.
        QTest::newRow("unknown reason") << jsonAnswer(R"({"message": "m", "reason": "busy", "result": false})") << 0
                                        << false << "unknown_reason" << "m";
        QTest::newRow("protocol 1 denial") << jsonAnswer(R"({"message": "All taken.", "result": false})") << 0 << false
                                           << "unknown_reason" << "All taken.";
    }

    void acquireAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, dripMs);
        QFETCH(bool, endless);
        ScriptedServer server(answer, dripMs, endless);
        const QByteArray servers = "127.0.0.1:" + QByteArray::number(server.port());
        nivralic_client *client = nivralic_client_new(servers.constData(), nullptr, 0);
        QVERIFY(client);
        nivralic_options options = {};
        options.timeout_ms = 1500;
        nivralic_lease *lease = nullptr;
        QElapsedTimer timer;
        timer.start();
        const int code = nivralic_acquire(client, "P", "1", &options, &lease);
        // Freed before the first check, since a failing QVERIFY returns at once. The message below
        // is thus read when the client is already gone.
        nivralic_client_free(client);
        // Twice the timeout, to leave room for a busy machine. The time covers freeing the client
        // too, so that must not hang either.
        QVERIFY(timer.elapsed() < 3000);
        QTEST(QString::fromLatin1(nivralic_code_name(code)), "code");
        const QString told = QString::fromUtf8(nivralic_last_message());
        QFETCH(QString, message);
        // Only the end is compared, which leaves room for words in front of the row's text; the
        // next check covers the whole string.
        QVERIFY2(told.endsWith(message), qPrintable(told));
        QVERIFY2(!hasControlCharacters(told), qPrintable(told));
    }

    // After the grant, an answer that does not read ends the lease, told to
    // the callback; a lease that may not be resumed is then lost.
    void garbageAfterTheGrantLosesTheLease()
    {
        // Both answers leave in one send. The grant's Content-Length marks where it ends, so the
        // bytes after it are read as the next answer.
        ScriptedServer server(grant + "\x01 not an answer\r\n\r\n", 0, false);
        const QByteArray servers = "127.0.0.1:" + QByteArray::number(server.port());
        nivralic_client *client = nivralic_client_new(servers.constData(), nullptr, 0);
        QVERIFY(client);
        Ended ended;
        nivralic_options options = {};
        options.not_resumable = 1;
        options.callback = &Ended::record;
        options.user_data = &ended;
        nivralic_lease *lease = nullptr;
        QCOMPARE(nivralic_code_name(nivralic_acquire(client, "P", "1", &options, &lease)), "ok");
        QCOMPARE(nivralic_lease_id(lease), "0123456789ab");
        // Polls, because the callback comes at a time the test does not control.
        QTRY_COMPARE(ended.text(), QStringLiteral("bad_answer: the server's answer is not HTTP/1.1"));
        QCOMPARE(nivralic_code_name(nivralic_release(lease)), "bad_answer");
        nivralic_client_free(client);
    }

    void serverLists_data()
    {
        QTest::addColumn<QByteArray>("servers");
        QTest::addColumn<QString>("error"); // empty: read
        // One list with the accepted variations together: no scheme, a scheme with a trailing
        // slash, a space after the comma, and an IPv6 address in brackets.
        QTest::newRow("several") << QByteArray("a.example:8470, https://b.example:8471/,[::1]:9") << "";
        QTest::newRow("no port") << QByteArray("a.example") << "\"a.example\": a server is written host:port";
        QTest::newRow("port 0") << QByteArray("a:0") << "\"a:0\": a server is written host:port, the port from 1 to 65535";
        QTest::newRow("port too big") << QByteArray("a:65536")
                                      << "\"a:65536\": a server is written host:port, the port from 1 to 65535";
        // Without brackets the last colon could belong to the address as well as to the port.
        QTest::newRow("bare IPv6") << QByteArray("::1:80") << "\"::1:80\": a server is written host:port";
        QTest::newRow("other scheme") << QByteArray("ftp://a:21") << "\"ftp://a:21\": only http:// and https:// servers are known";
        QTest::newRow("only commas") << QByteArray(" , ") << "the list of servers is empty";
    }

    void serverLists()
    {
        QFETCH(QByteArray, servers);
        QFETCH(QString, error);
        // Zeroed, so a list that is accepted reads as an empty error even if nothing is written
        // here.
        char text[256] = {};
        nivralic_client *client = nivralic_client_new(servers.constData(), text, sizeof text);
        QCOMPARE(client != nullptr, error.isEmpty());
        QCOMPARE(QString::fromUtf8(text), error);
        // Also reached with a null client, in the rows whose list is refused.
        nivralic_client_free(client);
    }

    // Every code has a name and a text; the reasons are the protocol's words.
    void codesAreNamed()
    {
        QCOMPARE(nivralic_code_name(NIVRALIC_OK), "ok");
        QCOMPARE(nivralic_code_name(NIVRALIC_CLUSTER_UNAVAILABLE), "cluster_unavailable");
        QCOMPARE(nivralic_code_name(NIVRALIC_SEAT_KEY_DELETED), "seat_key_deleted");
        QCOMPARE(nivralic_code_name(NIVRALIC_CONNECTION_LOST), "connection_lost");
        QCOMPARE(nivralic_strerror(NIVRALIC_ALL_TAKEN), "every seat is taken");
        QCOMPARE(nivralic_code_name(1000), "unknown");
        // A dummy that is not null, so the last check proves that a refused acquire sets the
        // caller's pointer to null rather than leaving it alone.
        nivralic_lease *lease = reinterpret_cast<nivralic_lease *>(1);
        QCOMPARE(nivralic_acquire(nullptr, "P", "1", nullptr, &lease), int(NIVRALIC_INVALID_ARGUMENT));
        QCOMPARE(lease, nullptr);
    }
};

QTEST_GUILESS_MAIN(TestLibraryAnswers)
#include "tst_libraryanswers.moc"
