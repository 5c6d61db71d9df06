// nivralic-client against the real daemon: grants, denials, Ctrl-C, status
// and the errors an administrator meets, with their exit codes.
#include "Daemon.h"

#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

// exitCode stays -1 when the client crashed or was still running after 20 seconds; no row expects
// that value, so such a run fails.
struct Run {
    int exitCode = -1;
    QString output;
};

Run runClient(const QStringList &arguments)
{
    QProcess client;
    // Puts both output streams into one text, so a row can expect a result or an error message
    // without saying where it was printed.
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral(NIVRALIC_CLIENT_PATH), arguments);
    Run run;
    if (client.waitForFinished(20000) && client.exitStatus() == QProcess::NormalExit)
        run.exitCode = client.exitCode();
    run.output = QString::fromUtf8(client.readAll());
    return run;
}

} // namespace

// One daemon serves all the tests, with a single license of one seat. A test that leaves the seat
// taken would therefore make later acquires fail.
class TestClient : public QObject {
    Q_OBJECT

private:
    Daemon m_daemon;
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_daemon.port()); }

private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the test functions, so none of them runs against a
        // daemon that is not up.
        QVERIFY(m_daemon.launch({licenseEntity("A", "P", "1", 1, "2027-01-14")}));
    }

    void commands_data()
    {
        QTest::addColumn<QStringList>("arguments"); // %1 stands for the daemon's address
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        // Asking for version 1.2 is met by the license for version 1, which is why the output
        // names P 1.
        QTest::newRow("granted, held, released")
            << QStringList{"acquire", "%1", "P", "1.2", "--hold", "1", "--interval", "0.3"} << 0
            << "granted: license A (P 1, expires 2027-01-14)\nreleased\n";
        QTest::newRow("denied") << QStringList{"acquire", "%1", "Q", "1"} << 2
                                << "denied: There is no license for Q of version 1.\n";
        // Rows run in this order and share the daemon's state: the Q line stems from the denied
        // row above, and 0/1 needs the first row to have given its seat back.
        QTest::newRow("status, a free seat") << QStringList{"status", "%1"} << 0
                                             << "LICENSE  PRODUCT  VERSION  SEATS USED  DENIALS\n"
                                                "A        P        1        0/1         0\n"
                                                "denied, no license loaded: Q (1)\n\n0 clients\n";
        // The expected text is just the beginning of the JSON, which is enough because commands
        // compares prefixes; what follows is not checked.
        QTest::newRow("status as JSON") << QStringList{"status", "%1", "--json"} << 0 << "{\n  \"clients\": [],";
        QTest::newRow("denied as JSON") << QStringList{"acquire", "%1", "Q", "2", "--json"} << 2
                                        << "{\"message\":\"There is no license for Q of version 2.\",\"result\":false,";
        // This row relies on nothing listening on port 1 of the machine that runs the test.
        QTest::newRow("nobody listening") << QStringList{"status", "127.0.0.1:1"} << 1
                                          << "nivralic-client: cannot connect to 127.0.0.1:1: Connection refused\n";
        QTest::newRow("not an address") << QStringList{"acquire", "server", "P", "1"} << 1
                                        << "nivralic-client: 'server' is not HOST:PORT\n";
        QTest::newRow("missing version") << QStringList{"acquire", "%1", "P"} << 1
                                         << "nivralic-client: acquire needs HOST:PORT PRODUCT VERSION\n";
        QTest::newRow("unknown command") << QStringList{"renew", "%1"} << 1
                                         << "nivralic-client: unknown command 'renew'; try --help\n";
    }

    void commands()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, output);
        arguments.replaceInStrings(QStringLiteral("%1"), address());
        const Run run = runClient(arguments);
        QTEST(run.exitCode, "exitCode");
        // A prefix match lets rows leave out the tail of long output; on failure the whole output
        // is shown.
        QVERIFY2(run.output.startsWith(output.replace(QStringLiteral("%1"), address())), qPrintable(run.output));
    }

    // Ctrl-C ends the hold: the seat goes back at once.
    void interruptReleasesTheSeat()
    {
        QProcess client;
        // No --hold is given, so the client is expected to keep the seat until the signal comes.
        client.start(QStringLiteral(NIVRALIC_CLIENT_PATH), {"acquire", address(), "P", "1", "--interval", "0.2"});
        QVERIFY(client.waitForStarted());
        // The wait also ends when the client exits early, so a failed acquire is reported by the
        // next check at once instead of after 5 seconds.
        QVERIFY(QTest::qWaitFor([&] { return client.canReadLine() || client.state() != QProcess::Running; }, 5000));
        QVERIFY2(client.state() == QProcess::Running, client.readAllStandardError().constData());
        QCOMPARE(client.readLine(), QByteArray("granted: license A (P 1, expires 2027-01-14)\n"));
        // Taken before the signal: an earlier test has released a seat of license A too, and a
        // later reading could already include the line awaited below.
        const int logStart = m_daemon.log().size();
        ::kill(static_cast<pid_t>(client.processId()), SIGINT);
        QVERIFY(client.waitForFinished(5000));
        // Exit code 0 with "released" shows that the client handled SIGINT itself, since the
        // signal's default action would have killed it before it could print.
        QCOMPARE(client.exitCode(), 0);
        QCOMPARE(client.readAll(), QByteArray("released\n"));
        QVERIFY(m_daemon.waitForLog(QStringLiteral("Release seat from license 'A'"), 5000, logStart) >= 0);
    }
};

// Creates a QCoreApplication, so the test needs no display but still has the event loop that
// qWaitFor runs.
QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
