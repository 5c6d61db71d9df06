// nivralic-client against the real daemon: grants, denials, Ctrl-C, status
// and the errors an administrator meets, with their exit codes; and against
// a scripted server whose answers are broken or hostile.
#include "ClientTool.h"
#include "Daemon.h"
#include "HttpClient.h"
#include "http/HeadEnd.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <pwd.h>
#include <unistd.h>
#include <memory>

namespace {

// A marker compared by value, not sent to the client. Like the one below, it works because no
// scripted HTTP answer looks like it.
const QByteArray endlessAnswer = "endless";
// Ends a scripted answer that is followed by the server's close.
const QByteArray thenClose = "<then close>";

// Answers the n-th request on a connection with the n-th scripted answer, raw;
// endlessAnswer sends a head without a length and then body bytes until the
// client goes away.
class ScriptedServer : public QObject {
public:
    // Takes a free loopback port, since listen() gets none, and address() reports it afterwards.
    // One signal may stand for several waiting connections, hence the loop that empties the queue.
    explicit ScriptedServer(const QByteArrayList &answers) : m_answers(answers)
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    void serve(QTcpSocket *socket)
    {
        // Unread bytes and the number of answers given belong to one connection. The lambda holds
        // them through shared pointers because its copies are constant, and they live as long as
        // it stays connected. A second connection starts again with the first answer.
        auto received = std::make_shared<QByteArray>();
        auto answered = std::make_shared<int>(0);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [=] {
            *received += socket->readAll();
            static const QRegularExpression lengthHeader(QStringLiteral("Content-Length: (\\d+)"));
            long headEnd;
            // One read may bring part of a request or several at once. The loop handles the
            // complete ones, and a negative length means that the head has not ended yet, so the
            // rest stays buffered until more arrives.
            while ((headEnd = LicenseServer::headLength(received->constData(), received->size())) >= 0) {
                // Without a Content-Length header nothing is captured and the length is 0, so a
                // request without a body is complete with its head.
                const int length = lengthHeader.match(QString::fromLatin1(received->left(headEnd))).captured(1).toInt();
                if (received->size() < headEnd + length)
                    return;
                // Removes exactly one request, so that the next one starts at the front of the
                // buffer.
                received->remove(0, headEnd + length);
                // value() gives an empty array once the script has run out. Nothing is then
                // written, and the client is left without an answer on an open connection.
                answer(socket, m_answers.value((*answered)++));
            }
        });
    }

    static void answer(QTcpSocket *socket, const QByteArray &bytes)
    {
        // Writes the answer without its marker. disconnectFromHost() lets pending bytes go out
        // before it closes, so the client gets the whole text and then the end of the connection.
        if (bytes.endsWith(thenClose)) {
            socket->write(bytes.chopped(thenClose.size()));
            socket->disconnectFromHost();
            return;
        }
        if (bytes != endlessAnswer) {
            socket->write(bytes);
            return;
        }
        // Neither a length nor chunks are announced, so by the rules of HTTP the body would last
        // until the connection closes, which this server does not do by itself.
        socket->write("HTTP/1.1 200 OK\r\n\r\n");
        // A child of the socket, so the timer ends with it when the client disconnects.
        auto *pump = new QTimer(socket);
        connect(pump, &QTimer::timeout, socket, [socket] {
            // Refills only below 1 MiB of unsent data. If the client stops reading, the buffer
            // stays under 1 MiB plus one block of 64 KiB instead of growing without end.
            if (socket->bytesToWrite() < 1024 * 1024)
                socket->write(QByteArray(64 * 1024, 'x'));
        });
        pump->start(1);
    }

    QTcpServer m_server;
    // Indexed by the request's number within its connection and not changed while serving.
    QByteArrayList m_answers;
};

// Builds a well-formed answer whose length fits its body: "hello" gets Content-Length: 5. Rows
// that need a wrong or absent length write their head by hand.
QByteArray answer(const QByteArray &statusLine, const QByteArray &body)
{
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A complete grant to start with, so that the answer after it in a script meets the first
// heartbeat. Its fixed end date is repeated in the expected text of those rows.
const QByteArray grant = answer("200 OK", R"({"license":{"id":"A","product":"P","version":"1","expirationDate":"2027-01-14"},)"
                                          R"("result":true,"sessionToken":"t"})");

// The shared daemon's license ends a hundred days from today.
QString sharedEnd()
{
    return QDate::currentDate().addDays(100).toString(Qt::ISODate);
}

} // namespace

// Most tests share one daemon whose license has a single seat, so whoever takes the seat must give
// it back before the next run of the client. The denials that the daemon counts also carry over
// from one row to the next.
class TestClient : public QObject {
    Q_OBJECT

private:
    Daemon m_daemon;
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_daemon.port()); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_daemon.launch({licenseEntity("A", "P", "1", 1, sharedEnd())}));
    }

    void commands_data()
    {
        QTest::addColumn<QStringList>("arguments"); // %1 stands for the daemon's address
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        // With a hold of 1 s and a heartbeat every 0.3 s, the lease is renewed a few times before
        // it is released. The release matters to the rows below, which need the seat free.
        QTest::newRow("granted, held, released")
            << QStringList{"acquire", "%1", "P", "1.2", "--hold", "1", "--interval", "0.3"} << 0
            << QStringLiteral("granted: license A (P 1, expires %1)\nreleased\n").arg(sharedEnd());
        QTest::newRow("denied") << QStringList{"acquire", "%1", "Q", "1"} << 2
                                << "denied: There is no license for Q of version 1.\n";
        // Depends on the row before it: that refused request for Q is the "Q (1)" listed here. It
        // is not charged to license A, whose denials stay 0.
        QTest::newRow("status, a free seat") << QStringList{"status", "%1"} << 0
                                             << "LICENSE  PRODUCT  VERSION  SEATS USED  DENIALS  DAYS LEFT\n"
                                                "A        P        1        0/1         0        100 days\n"
                                                "denied, no license loaded: Q (1)\n\n0 clients\n";
        // Just the beginning of the JSON is given, which is enough because commands() compares
        // prefixes.
        QTest::newRow("status as JSON") << QStringList{"status", "%1", "--json"} << 0 << "{\n  \"clients\": [],";
        QTest::newRow("denied as JSON") << QStringList{"acquire", "%1", "Q", "2", "--json"} << 2
                                        << "{\"message\":\"There is no license for Q of version 2.\",\"result\":false,";
        // A port that nothing listens on. The address is written into the arguments directly, so
        // the replacement of %1 leaves it alone.
        const QString nobody = QStringLiteral("127.0.0.1:%1").arg(freePort());
        QTest::newRow("nobody listening") << QStringList{"status", nobody} << 1
                                          << "nivralic-client: cannot connect to " + nobody + ": Connection refused\n";
        QTest::newRow("not an address") << QStringList{"acquire", "server", "P", "1"} << 1
                                        << "nivralic-client: \"server\": a server is written host:port\n";
        QTest::newRow("missing version") << QStringList{"acquire", "%1", "P"} << 1
                                         << "nivralic-client: acquire needs HOST:PORT PRODUCT VERSION\n";
        // Covers what a plain conversion to a number lets through, such as nan, inf and 1e300, as
        // well as values outside 0.1 to 3600 and a word that is no number.
        for (const char *bad : {"nan", "inf", "1e300", "0.000001", "-1", "five"}) {
            QTest::addRow("interval %s", bad) << QStringList{"acquire", "%1", "P", "1", "--interval", bad} << 1
                                              << "nivralic-client: --interval takes seconds from 0.1 to 3600\n";
        }
        for (const char *bad : {"inf", "nan", "-1", "1e300"}) {
            // Unlike the interval, 0 is allowed here, and the upper limit is 366 days of 86400 s.
            QTest::addRow("hold %s", bad) << QStringList{"acquire", "%1", "P", "1", "--hold", bad} << 1
                                          << "nivralic-client: --hold takes seconds from 0 to 31622400\n";
        }
        QTest::newRow("version") << QStringList{"--version"} << 0 << "nivralic-client 1.2.0\n";
        // The interval of 20 s exceeds the server's 10 s, but the hold is over after 0.2 s. The
        // warning appears, the seat is not lost and the exit code is 0.
        QTest::newRow("interval the server would not wait for")
            << QStringList{"acquire", "%1", "P", "1", "--hold", "0.2", "--interval", "20"} << 0
            << "nivralic-client: warning: the server ends a lease after 10 s without a heartbeat; with --interval 20 "
               "the seat will be lost\ngranted: license A (P 1, expires " + sharedEnd() + ")\nreleased\n";
        // Here the hold does outlast the limit: the server ends the lease at 10 s, before the
        // first heartbeat is due at 12 s and before the hold ends at 15 s. The exit code is 1
        // although the seat was granted.
        QTest::newRow("heartbeats too seldom lose the seat")
            << QStringList{"acquire", "%1", "P", "1", "--hold", "15", "--interval", "12"} << 1
            << "nivralic-client: warning: the server ends a lease after 10 s without a heartbeat; with --interval 12 "
               "the seat will be lost\ngranted: license A (P 1, expires " + sharedEnd()
                + ")\nnivralic-client: the lease ended: the server closed the connection\n";
        QTest::newRow("unknown command") << QStringList{"renew", "%1"} << 1
                                         << "nivralic-client: unknown command 'renew'; try --help\n";
        QTest::newRow("no command") << QStringList{} << 1 << "nivralic-client: no command given; try --help\n";
    }

    void commands()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, output);
        // The port is known only at run time, so the rows carry %1 and the address is filled in
        // here and in the expected output.
        arguments.replaceInStrings(QStringLiteral("%1"), address());
        const ClientRun run = runClient(arguments);
        QTEST(run.exitCode, "exitCode");
        QVERIFY2(run.output.startsWith(output.replace(QStringLiteral("%1"), address())), qPrintable(run.output));
    }

    // Each row counts its own license's denials, and a node-locked license
    // is listed as not served here.
    void statusCountsDenialsPerLicense()
    {
        // A daemon of its own, so the denial counts start at zero and the requests of other tests
        // do not show.
        Daemon daemon;
        const QDate today = QDate::currentDate();
        QVERIFY(daemon.launch({licenseEntity("A", "P", "1", 1, today.addDays(40).toString(Qt::ISODate)),
                               licenseEntity("B", "P", "1", 1, today.addDays(400).toString(Qt::ISODate)),
                               licenseEntity("N", "P", "1", 1, "", "Nodelocked"), licenseEntity("C", "R", "1", 1)}));
        HttpClient first, second, third;
        // A and B both cover product P with one seat each, so two leases use them up and the third
        // request is refused. That one refusal counts for both, while N, which is not served here,
        // and C, another product, stay at 0.
        QVERIFY(lease(first, daemon.port(), "P", "1"));
        QVERIFY(lease(second, daemon.port(), "P", "1"));
        ParsedResponse response;
        QVERIFY(acquire(third, daemon.port(), "P", "1", response));
        QVERIFY(!isGrant(response));
        const ClientRun run = runClient({QStringLiteral("status"), QStringLiteral("127.0.0.1:%1").arg(daemon.port())});
        QCOMPARE(run.exitCode, 0);
        // The columns widen to their longest cell: "not served here" makes the seats column wider
        // than in the table that commands() expects.
        QVERIFY2(run.output.startsWith(QStringLiteral("LICENSE  PRODUCT  VERSION  SEATS USED       DENIALS  DAYS LEFT\n"
                                                      "N        P        1        not served here  0        does not expire\n"
                                                      "C        R        1        0/1              0        does not expire\n"
                                                      "B        P        1        1/1              1        400 days\n"
                                                      "A        P        1        1/1              1        40 days\n\n2 clients\n")),
                 qPrintable(run.output));
    }

    // Every answer is read within bounds and checked for its form; texts
    // from the server reach the terminal without control characters; and
    // the unusual but valid answers print sensibly.
    void scriptedServer_data()
    {
        QTest::addColumn<QStringList>("arguments"); // %1 stands for the scripted server's address
        QTest::addColumn<QByteArrayList>("answers");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        // The library reads heartbeat answers when the oldest is due, 10 s
        // after it was sent, unless the server closes: a hold longer than that.
        const QStringList acquire{"acquire", "%1", "P", "1", "--hold", "12", "--interval", "0.2"};
        // The %1 stays in the text on purpose. The server's port differs from row to row, and
        // scriptedServer() fills it in.
        const QString failed = QStringLiteral("nivralic-client: %1: ");
        // The client must refuse on the head alone; reading on until the end would take for ever.
        QTest::newRow("acquire: endless answer") << acquire << QByteArrayList{endlessAnswer} << 1
            << failed + "the answer's body has no length\n";
        // Announces 10 MiB but sends none of it, so the refusal has to come from the announced
        // length and not from counting what arrives.
        QTest::newRow("acquire: 10 MiB announced") << acquire
            << QByteArrayList{"HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n"} << 1
            << failed + "the answer's body is longer than 64 KiB\n";
        QTest::newRow("acquire: negative length") << acquire
            << QByteArrayList{"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"} << 1
            << failed + "the answer's Content-Length is not one number\n";
        // Ends in an empty line, so it passes for a complete head and is refused for its first
        // line.
        QTest::newRow("acquire: not HTTP") << acquire << QByteArrayList{"SSH-2.0-OpenSSH\r\n\r\n"} << 1
            << failed + "the server's answer is not HTTP/1.1\n";
        QTest::newRow("acquire: 200, not JSON") << acquire << QByteArrayList{answer("200 OK", "hello")} << 1
                                                << failed + "the server's answer to the acquire is not a JSON object\n";
        QTest::newRow("acquire: 500") << acquire << QByteArrayList{answer("500 Internal Server Error", "oops")} << 1
                                      << failed + "the server's answer to the acquire is not a JSON object\n";
        // Valid JSON that claims success but names no license must not count as a grant. The body
        // is quoted so that an administrator can see what came.
        QTest::newRow("acquire: granted without a license") << acquire
            << QByteArrayList{answer("200 OK", R"({"result":true})")} << 1
            << "nivralic-client: unexpected answer to the acquire request: {\"result\":true}\n";
        // The JSON escapes stand for a line break and the escape character that starts a terminal
        // command. Both come out as "?", so the server cannot add a line of its own or clear the
        // screen, and the result is still a plain denial with code 2.
        QTest::newRow("acquire: forged denial text") << acquire
            << QByteArrayList{answer("200 OK", "{\"result\":false,\"message\":\"no\\nforged\\u001b[2J\"}")} << 2
            << "denied: no?forged?[2J\n";
        const QString granted = QStringLiteral("granted: license A (P 1, expires 2027-01-14)\n");
        // The grant answers the acquire and the second answer meets the first heartbeat. The
        // granted line is already printed when the lease fails, so the output holds both.
        QTest::newRow("heartbeat: 500") << acquire << QByteArrayList{grant, answer("500 Internal Server Error", "")} << 1
            << granted + "nivralic-client: the lease ended: the server's answer to a heartbeat is not a JSON object\n";
        QTest::newRow("heartbeat: result false") << acquire << QByteArrayList{grant, answer("200 OK", R"({"result": false})")}
            << 1 << granted + "nivralic-client: the lease ended: the server's answer to a heartbeat has no heartbeat\n";
        QTest::newRow("heartbeat: endless") << acquire << QByteArrayList{grant, endlessAnswer} << 1
            << granted + "nivralic-client: the lease ended: the answer's body has no length\n";
        // An empty end date stands for a license that does not expire. With a hold of 0 the client
        // releases at once, so no heartbeat answer is scripted.
        QTest::newRow("acquire: a license without an end date")
            << QStringList{"acquire", "%1", "P", "1", "--hold", "0"}
            << QByteArrayList{answer("200 OK", R"({"license":{"id":"A","product":"P","version":"1","expirationDate":""},)"
                                               R"("result":true,"sessionToken":"t"})")}
            << 0 << "granted: license A (P 1, does not expire)\nreleased\n";
        QTest::newRow("status: 403") << QStringList{"status", "%1"}
                                     << QByteArrayList{answer("403 Forbidden", R"({"error":"not from this address"})")} << 1
                                     << "nivralic-client: %1 does not serve its status: HTTP 403, {\"error\":\"not from this address\"}\n";
        // The body is passed on as it came; the space after the colon would be lost if it were
        // parsed and written anew.
        QTest::newRow("usage as JSON") << QStringList{"usage", "%1", "--json"}
                                       << QByteArrayList{answer("200 OK", R"({"licenses": []})")} << 0 << "{\"licenses\": []}";
        // The chunk's 5 bytes are "a,b" and its line break. The chunk of length 0 after it marks
        // the proper end.
        QTest::newRow("usage --sessions: whole") << QStringList{"usage", "%1", "--sessions"}
            << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\na,b\r\n\r\n0\r\n\r\n"} << 0
            << "a,b\r\n";
        // The same data without the closing chunk. What arrived is still printed, but the missing
        // end makes it an error, so a shortened list cannot pass for a whole one.
        QTest::newRow("usage --sessions: cut short") << QStringList{"usage", "%1", "--sessions"}
            << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\na,b\r\n\r\n" + thenClose} << 1
            << "a,b\r\nnivralic-client: the sessions from %1 did not come whole: The remote host closed the connection\n";
        // The body is complete by its length, yet it is refused and not printed, because the
        // client expects the sessions in chunks.
        QTest::newRow("usage --sessions: not in chunks") << QStringList{"usage", "%1", "--sessions"}
            << QByteArrayList{answer("200 OK", "a,b")} << 1
            << "nivralic-client: the sessions from %1 did not come whole: the answer did not come in chunks\n";
        QTest::newRow("usage: 200, not JSON") << QStringList{"usage", "%1"} << QByteArrayList{answer("200 OK", "<html>")} << 1
                                              << "nivralic-client: %1 answered with no usage report: HTTP 200, <html>\n";
        // The version carries a line break, the escape character and a bell. Each becomes one "?",
        // which keeps the client on a single table row, and the column is as wide as the replaced
        // text.
        QTest::newRow("status: control characters")
            << QStringList{"status", "%1"}
            << QByteArrayList{answer("200 OK", "{\"licenses\":[],\"clients\":[{\"ip\":\"1.2.3.4\",\"licenseId\":\"A\",\"product\":\"P\","
                                               "\"version\":\"1\\nFORGED LINE\\u001b]0;title\\u0007\",\"sessionTime\":\"1s\"}]}")}
            << 0 << "LICENSE  PRODUCT  VERSION  SEATS USED  DENIALS  DAYS LEFT\n\n1 client\nIP       LICENSE  PRODUCT  VERSION                  SESSION  USER  HOST  LEASE\n"
                    "1.2.3.4  A        P        1?FORGED LINE?]0;title?  1s\n";
    }

    void scriptedServer()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArrayList, answers);
        QFETCH(QString, output);
        // A new server for each row, so the script starts from its first answer. It lives in this
        // thread and answers through its event loop, which has to run while the client does.
        ScriptedServer server(answers);
        arguments.replaceInStrings(QStringLiteral("%1"), server.address());
        const ClientRun run = runClient(arguments);
        // Compared whole, unlike in commands(), so that extra lines or stray control characters
        // fail the row too.
        QCOMPARE(run.output, output.replace(QStringLiteral("%1"), server.address()));
        QTEST(run.exitCode, "exitCode");
    }

    // Ctrl-C ends the hold: the seat goes back at once.
    void interruptReleasesTheSeat()
    {
        QProcess client;
        // No --hold is given, so the client keeps the seat until the signal comes.
        client.start(QStringLiteral(NIVRALIC_CLIENT_PATH), {"acquire", address(), "P", "1", "--interval", "0.2"});
        QVERIFY(client.waitForStarted());
        // Also stops when the client has ended, so an early failure is reported at once with its
        // error text instead of after 5 s.
        QVERIFY(QTest::qWaitFor([&] { return client.canReadLine() || client.state() != QProcess::Running; }, 5000));
        QVERIFY2(client.state() == QProcess::Running, client.readAllStandardError().constData());
        QCOMPARE(client.readLine(), QStringLiteral("granted: license A (P 1, expires %1)\n").arg(sharedEnd()).toUtf8());
        // Earlier tests have released this seat too. Searching from the present end of the log
        // makes sure that the line found belongs to this client.
        const int logStart = m_daemon.log().size();
        ::kill(static_cast<pid_t>(client.processId()), SIGINT);
        QVERIFY(client.waitForFinished(5000));
        // An exit code of 0 and the "released" line show that the client handled the signal and
        // ended in its usual way.
        QCOMPARE(client.exitCode(), 0);
        QCOMPARE(client.readAll(), QByteArray("released\n"));
        QVERIFY(m_daemon.waitForLog(QStringLiteral("Release seat from license 'A'"), 5000, logStart) >= 0);
    }

    // acquire names the user and the machine (the login and host names
    // unless told otherwise); status lists them with the lease's id.
    void holdersAreNamed_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("host");
        QTest::newRow("given") << QStringList{"--user", "ana", "--host", "ws-9"} << "ana" << "ws-9";
        // With no options given, the client has to find both names itself; the test takes them
        // from the environment and the system.
        QTest::newRow("defaults") << QStringList() << QString::fromLocal8Bit(qgetenv("USER")) << QSysInfo::machineHostName();
    }

    void holdersAreNamed()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, user);
        QFETCH(QString, host);
        // USER may be unset, for example in a container. The account name of the effective user is
        // then expected instead.
        if (user.isEmpty())
            user = QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
        QProcess holder;
        holder.start(QStringLiteral(NIVRALIC_CLIENT_PATH), QStringList{"acquire", address(), "P", "1", "--interval", "0.2"} + options);
        QVERIFY(holder.waitForStarted());
        // The grant must be printed before status is asked, or the holder might not be listed yet.
        QVERIFY(QTest::qWaitFor([&] { return holder.canReadLine() || holder.state() != QProcess::Running; }, 5000));
        QVERIFY2(holder.state() == QProcess::Running, holder.readAllStandardError().constData());
        const ClientRun run = runClient({QStringLiteral("status"), address()});
        ::kill(static_cast<pid_t>(holder.processId()), SIGINT);
        // The client is ended before its row is checked, so a mismatch does not leave the shared
        // seat taken.
        QVERIFY(holder.waitForFinished(5000));
        // The names are escaped because a host name may contain dots, which would match any
        // character. Both are passed in one arg() call, so a "%2" within the user name would not
        // be replaced in turn. The last column is the lease's id, twelve hexadecimal digits.
        const QRegularExpression row(QStringLiteral("\\n127\\.0\\.0\\.1 +A +P +1 +\\S.* +%1 +%2 +[0-9a-f]{12}\\n")
                                         .arg(QRegularExpression::escape(user), QRegularExpression::escape(host)));
        QVERIFY2(row.match(run.output).hasMatch(), qPrintable(run.output));
    }
};

QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
