// The daemon at its limits, from outside: more connections than it may serve,
// few descriptors, idle and dripping clients, a log reader that goes away,
// vanished peers and oversized client texts. It must refuse cleanly, stay up
// and come back to where it started.
#include "Daemon.h"
#include "HttpClient.h"
#include "server/ConnectionWorker.h"

#include <QProcess>
#include <QTest>

#include <memory>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clients = std::vector<std::unique_ptr<HttpClient>>;

// Clients that send nothing, or that have begun a request: the daemon takes
// the latter in at once, a silent one only after a second.
Clients connectClients(quint16 port, int count, const QByteArray &firstBytes = {})
{
    Clients clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<HttpClient>());
        clients.back()->connectTo(port);
        if (!firstBytes.isEmpty())
            clients.back()->send(firstBytes);
    }
    return clients;
}

int closedByServer(Clients &clients, int waitMs)
{
    int closed = 0;
    for (auto &client : clients)
        closed += client->waitForClose(waitMs) ? 1 : 0;
    return closed;
}

} // namespace

class TestLimits : public QObject {
    Q_OBJECT

private slots:
    // Beyond the ceiling a connection is closed at once and counted; the
    // daemon logs it once, stays up, and serves again once room is free.
    void ceilingRefusesCleanlyAndRecovers()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("A", "P", "1", 0)}, "maxConnections=20\n"));
        QVERIFY(daemon.waitForLog(QStringLiteral("Serving at most 20 connections at once")) >= 0);

        Clients held = connectClients(daemon.port(), 20, "GET");
        Clients refused = connectClients(daemon.port(), 200, "GET");
        QCOMPARE(closedByServer(refused, 2000), 200);
        QVERIFY(daemon.waitForLog(QStringLiteral("Connection limit of 20 reached: refused 1 connections")) >= 0);
        QCOMPARE(daemon.log().count(QStringLiteral("Connection limit of 20 reached")), 1); // once a minute at most

        held.pop_back();
        QVERIFY(QTest::qWaitFor([&] {
            HttpClient client;
            return lease(client, daemon.port(), "P", "1.0");
        }, 5000));
    }

    // Few descriptors: the ceiling follows from them and the process never
    // meets its open-file limit.
    void openFileLimitSetsTheCeiling()
    {
        Daemon daemon;
        daemon.writeConfig();
        QVERIFY(daemon.startUnder({QStringLiteral("prlimit"), QStringLiteral("--nofile=128:128")}));
        QVERIFY(daemon.waitForListening());
        QVERIFY(daemon.waitForLog(QStringLiteral("Serving at most 64 connections at once (open files 128")) >= 0);
        Clients clients = connectClients(daemon.port(), 300, "GET");
        QCOMPARE(closedByServer(clients, 300), 300 - 64);
        clients.clear();
        QVERIFY(QTest::qWaitFor([&] { return answers(daemon.port()); }, 5000));
        QVERIFY(!daemon.log().contains(QStringLiteral("Cannot start a thread")));
    }

    // Connections that send nothing, or drip their request, end at the
    // request time-out; threads and descriptors come back to where they were.
    void idleAndDrippingConnectionsTimeOut()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({}, "requestTimeout=1\n"));
        QVERIFY(answers(daemon.port()));
        const qint64 threadsBefore = daemon.statusValue(QStringLiteral("Threads"));
        const int descriptorsBefore = daemon.openDescriptors();

        Clients idle = connectClients(daemon.port(), 50);
        HttpClient dripping;
        QVERIFY(dripping.connectTo(daemon.port()));
        QElapsedTimer timer;
        timer.start();
        for (const char byte : QByteArray("GET / HTTP/1.1\r\nX-Slow: 1234567890\r\n\r\n")) {
            if (dripping.waitForClose(300))
                break;
            dripping.send(QByteArray(1, byte));
        }
        QVERIFY2(dripping.socket().state() != QAbstractSocket::ConnectedState, "the dripping client was served");
        QCOMPARE(closedByServer(idle, 5000), 50);
        QVERIFY(QTest::qWaitFor([&] { return daemon.log().count(QStringLiteral("Error reading request: Read timeout")) == 51; },
                                5000));
        // Before counts may still include the worker of that last fetch. The
        // workers stay a while for further connections, then end.
        QVERIFY(QTest::qWaitFor([&] { return daemon.openDescriptors() <= descriptorsBefore; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return daemon.statusValue(QStringLiteral("Threads")) <= threadsBefore; },
                                LicenseServer::ConnectionWorker::idleTimeoutMs + 5000));
        // Idle past the time-out, the last thread accepting stayed.
        QTest::qWait(LicenseServer::ConnectionWorker::idleTimeoutMs);
        QVERIFY(answers(daemon.port()));
    }

    // A log reader that is gone (a collector restarting, a pipe to a stopped
    // program) must not take the daemon with it, from its very first line.
    void closedLogPipeDoesNotStopTheDaemon()
    {
        Daemon fixture;
        const quint16 port = freePort();
        fixture.writeConfig(port);
        int pipeEnds[2];
        QCOMPARE(::pipe2(pipeEnds, O_CLOEXEC), 0);
        ::close(pipeEnds[0]); // nobody will ever read: every log line fails
        QProcess daemon;
        daemon.setStandardOutputFile(QProcess::nullDevice());
        daemon.setStandardErrorFile(QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(pipeEnds[1]));
        // As from a shell pipeline: with SIGPIPE at its default, which Qt's
        // process launcher would otherwise pass on as ignored.
        daemon.start(QStringLiteral("env"),
                     {QStringLiteral("--default-signal=PIPE"), daemonBinary(), QStringLiteral("-c"), fixture.iniPath()});
        QVERIFY(daemon.waitForStarted());
        ::close(pipeEnds[1]);

        QVERIFY(QTest::qWaitFor([&] { return answers(port) || daemon.state() != QProcess::Running; }, 5000));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(fetch(port, "/no/such/page").statusLine, QStringLiteral("HTTP/1.1 404 Not found"));
        QCOMPARE(daemon.state(), QProcess::Running);
        ::kill(static_cast<pid_t>(daemon.processId()), SIGTERM);
        QVERIFY(daemon.waitForFinished(10000));
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(daemon.exitCode(), 0);
    }

    // Accepted connections carry TCP keep-alive, so a peer that vanished is
    // noticed even before it sent anything.
    void acceptedConnectionsProbeTheirPeer()
    {
        Daemon daemon;
        QVERIFY(daemon.launch());
        HttpClient idle;
        QVERIFY(idle.connectTo(daemon.port()));
        QString sockets;
        // Taken in a second after it connected, having sent nothing.
        QVERIFY2(QTest::qWaitFor([&] {
            QProcess ss;
            ss.start(QStringLiteral("ss"), {QStringLiteral("-tno"), QStringLiteral("state"), QStringLiteral("established"),
                                            QStringLiteral("( sport = :%1 )").arg(daemon.port())});
            ss.waitForFinished(5000);
            sockets = QString::fromUtf8(ss.readAll());
            return sockets.contains(QStringLiteral("timer:(keepalive"));
        }, 5000), qPrintable(sockets));
    }

    // HTTP lets a client shut down its sending side once its request is out:
    // the answer still comes, for a page as for a seat.
    void halfClosedClientsGetTheirAnswer()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("A", "P", "1", 1)}));
        const QList<QByteArray> requests{httpRequest("GET", "/static/stats/img/favicon.ico"),
                                         httpRequest("POST", "/licenses/acquire", acquireBody("P", "1.0")),
                                         httpRequest("POST", "/licenses/acquire", acquireBody("Q", "1.0"))};
        for (const QByteArray &request : requests) {
            HttpClient client;
            QVERIFY(client.connectTo(daemon.port()));
            client.send(request);
            QCOMPARE(::shutdown(static_cast<int>(client.socket().socketDescriptor()), SHUT_WR), 0);
            ParsedResponse response;
            QVERIFY2(client.readResponse(response), request.constData());
            QCOMPARE(response.statusLine, QStringLiteral("HTTP/1.1 200 OK"));
        }
        // The granted client's lease ended with its data: the seat is back.
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'A'")) >= 0);
        HttpClient next;
        QVERIFY(lease(next, daemon.port(), "P", "1.0"));
    }

    // A client's oversized texts are kept, shown and logged cut short.
    void oversizedClientTextsAreCut()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("A", "P", "1", 0)}));
        const QByteArray normalPage = fetch(daemon.port(), "/").body;

        const QString hugeVersion = QStringLiteral("1.") + QString(60000, QLatin1Char('9'));
        Clients holders;
        for (int i = 0; i < 20; ++i) {
            holders.push_back(std::make_unique<HttpClient>());
            QVERIFY(lease(*holders.back(), daemon.port(), "P", hugeVersion));
        }
        const QByteArray page = fetch(daemon.port(), "/").body;
        QVERIFY2(page.size() < normalPage.size() + 20 * 1000, qPrintable(QString::number(page.size())));
        QVERIFY(page.contains(hugeVersion.left(256).toUtf8() + "..."));

        const int logStart = daemon.log().size();
        fetch(daemon.port(), "/" + QByteArray(60000, 'p'));
        QVERIFY(daemon.waitForLog(QStringLiteral("Unknown url: /pp"), 5000, logStart) >= 0);
        QVERIFY2(daemon.log().size() - logStart < 1000, qPrintable(QString::number(daemon.log().size() - logStart)));
    }
};

QTEST_GUILESS_MAIN(TestLimits)
#include "tst_limits.moc"
