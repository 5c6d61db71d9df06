// The client library against the real daemon, through its C, C++ and
// Python examples (the same lines from each): a grant with the lease
// id the page shows, each denial reason, waiting in line, an administrator's
// removal reaching the callback, draining, and TLS; and the C example built
// for Windows, under wine64.
#include "ClientTool.h"
#include "Daemon.h"
#include "ExampleClient.h"
#include "HttpClient.h"
#include "LicenseFiles.h"
#include "TestPki.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QByteArray adminToken = "library-test-token";

const char policy[] = "DENY license:DENY-1 USER eve\n"
                      "MAX 1 license:CAP-1 USER\n"
                      "RESERVE 1 license:RES-1 USER vip\n"
                      "HARVEST 1m license:IDLE-1\n";

#ifdef NIVRA_SANITIZED
// Debian's interpreter cannot load a library built with a sanitizer; the C
// and C++ rows run the same library under it.
const char *const languages[] = {"c", "cpp"};
#else
const char *const languages[] = {"c", "cpp", "python"};
#endif

void addLanguages()
{
    QTest::addColumn<QString>("language");
    for (const char *language : languages)
        QTest::newRow(language) << language;
}

} // namespace

class TestClientLibrary : public QObject {
    Q_OBJECT

private:
    Daemon m_daemon;
    QString m_tokenFile;

    QString server() const { return QStringLiteral("127.0.0.1:%1").arg(m_daemon.port()); }
    bool seatsOut(const QString &id, int count)
    {
        return QTest::qWaitFor(
            [&] {
                for (const QJsonValue &license : statusOf(m_daemon.port()).value("licenses").toArray()) {
                    if (license.toObject().value("id").toString() == id)
                        return license.toObject().value("seatsInUse").toInt() == count;
                }
                return false;
            },
            5000);
    }
    ClientRun admin(const QStringList &arguments)
    {
        return runClient(QStringList{arguments.first(), server()} + arguments.mid(1)
                         + QStringList{"--token-file", m_tokenFile});
    }

private slots:
    void initTestCase()
    {
        const QByteArray admin = m_daemon.writeAdminToken(adminToken, m_tokenFile);
        const QString policyFile = m_daemon.path(QStringLiteral("seats.policy"));
        writeFile(policyFile, policy);
        QVERIFY(m_daemon.launch({licenseEntity("ONE-1", "One", "1", 1), licenseEntity("OLD-1", "Old", "1", 1, "2020-01-01"),
                                 licenseEntity("DENY-1", "Deny", "1", 5), licenseEntity("CAP-1", "Cap", "1", 5),
                                 licenseEntity("RES-1", "Res", "1", 1), licenseEntity("QUEUE-1", "Queue", "1", 1),
                                 licenseEntity("HELD-1", "Held", "1", 2), licenseEntity("WAIT-1", "Wait", "1", 1),
                                 licenseEntity("IDLE-1", "Idle", "1", 1)},
                                admin + "policyFile=" + policyFile.toUtf8()
                                    + "\nexpiredLicenses=refuse\nmaxQueueLength=1\n"));
    }

    void grantAndRelease_data()
    {
        addLanguages();
    }

    // The id the library hands out is the one the status page lists, and
    // the seat is back once it is released.
    void grantAndRelease()
    {
        QFETCH(QString, language);
        ExampleClient holder(language, {"--user", "ann", server(), "One", "1"});
        const QString granted = holder.waitForLine("granted ");
        QVERIFY2(QRegularExpression("^granted [0-9a-f]{12}$").match(granted).hasMatch(), qPrintable(holder.output()));
        const QString lease = granted.mid(8);
        QVERIFY(QJsonDocument(statusOf(m_daemon.port()).value("clients").toArray()).toJson().contains(lease.toUtf8()));
        QCOMPARE(holder.finish(), 0);
        QVERIFY2(holder.output().endsWith("released ok\n"), qPrintable(holder.output()));
        QVERIFY(seatsOut("ONE-1", 0));
    }

    // The library's heartbeats keep a seat past the server's heartbeat
    // time-out.
    void heartbeatsKeepTheSeat()
    {
        ExampleClient holder("c", {"--hold", "13", "--user", "kim", server(), "Held", "1"});
        const QString granted = holder.waitForLine("granted ");
        QVERIFY(!granted.isEmpty());
        QTest::qWait(12000);
        QVERIFY(QJsonDocument(statusOf(m_daemon.port()).value("clients").toArray()).toJson().contains(granted.mid(8).toUtf8()));
        QCOMPARE(holder.finish(5000), 0);
        QCOMPARE(holder.output(), granted + "\nreleased ok\n");
    }

    // Every denial arrives as its reason, with the server's text; those a
    // later try may cure say when.
    void denials_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QStringList>("holders"); // users that take a seat of product first
        QTest::addColumn<int>("waiters");         // requests that wait in line first
        QTest::addColumn<QString>("line");
        for (const char *language : languages) {
            QTest::addRow("%s: no_license", language)
                << language << "None" << "ann" << QStringList() << 0
                << "denied no_license: There is no license for None of version 1.";
            QTest::addRow("%s: expired", language) << language << "Old" << "ann" << QStringList() << 0
                                                   << "denied expired: The license for Old of version 1 expired on 2020-01-01.";
            QTest::addRow("%s: all_taken", language)
                << language << "One" << "ann" << QStringList{"bo"} << 0
                << "denied all_taken: All relevant licenses for One of version 1 are already taken. (retry after 30 s)";
            QTest::addRow("%s: not_allowed", language) << language << "Deny" << "eve" << QStringList() << 0
                                                       << "denied not_allowed: ";
            QTest::addRow("%s: user_limit", language) << language << "Cap" << "ann" << QStringList{"ann"} << 0
                                                      << "denied user_limit: Over a limit of the policy, line 2: MAX 1 license:CAP-1 USER (retry after 30 s)";
            QTest::addRow("%s: reserved", language) << language << "Res" << "ann" << QStringList() << 0
                                                    << "denied reserved: ";
            QTest::addRow("%s: queue_full", language) << language << "Queue" << "ann" << QStringList{"bo"} << 1
                                                      << "denied queue_full: No seat for Queue of version 1 is free, and the queue is full. (retry after 30 s)";
        }
    }

    void denials()
    {
        QFETCH(QString, language);
        QFETCH(QString, product);
        QFETCH(QString, user);
        QFETCH(QStringList, holders);
        QFETCH(int, waiters);
        QFETCH(QString, line);
        std::vector<std::unique_ptr<ExampleClient>> holding, waiting;
        for (const QString &holder : holders) {
            holding.push_back(std::make_unique<ExampleClient>("c", QStringList{"--user", holder, server(), product, "1"}));
            QVERIFY(!holding.back()->waitForLine("granted ").isEmpty());
        }
        for (int i = 0; i < waiters; ++i)
            waiting.push_back(std::make_unique<ExampleClient>(
                "c", QStringList{"--wait", "30", "--user", "w" + QString::number(i), server(), product, "1"}));
        if (waiters > 0)
            QTRY_COMPARE(statusOf(m_daemon.port()).value("waiting").toArray().size(), waiters);

        ExampleClient asking(language, {"--wait", waiters > 0 ? "30" : "0", "--user", user, server(), product, "1"});
        QCOMPARE(asking.finish(), 2);
        QVERIFY2(asking.output().startsWith(line), qPrintable(asking.output()));
        QCOMPARE(asking.output().count('\n'), 1);
        // The waiters leave first, so that no seat given back goes to one.
        waiting.clear();
        QTRY_COMPARE(statusOf(m_daemon.port()).value("waiting").toArray().size(), 0);
        for (const auto &holder : holding)
            QCOMPARE(holder->finish(), 0);
    }

    void waitingInLine_data()
    {
        addLanguages();
    }

    // A waiter gets the seat its holder gives back.
    void waitingInLine()
    {
        QFETCH(QString, language);
        ExampleClient holder("c", {"--user", "ann", server(), "Wait", "1"});
        QVERIFY(!holder.waitForLine("granted ").isEmpty());
        ExampleClient waiter(language, {"--wait", "30", "--user", "bo", server(), "Wait", "1"});
        QTRY_COMPARE(statusOf(m_daemon.port()).value("waiting").toArray().size(), 1);
        QCOMPARE(holder.finish(), 0);
        QVERIFY2(!waiter.waitForLine("granted ").isEmpty(), qPrintable(waiter.output()));
        QCOMPARE(waiter.finish(), 0);
    }

    void removalReachesTheCallback_data()
    {
        addLanguages();
    }

    // An administrator's removal ends the lease at once, with its reason,
    // and its holder is then held off.
    void removalReachesTheCallback()
    {
        QFETCH(QString, language);
        const QString user = "hal-" + language;
        ExampleClient holder(language, {"--user", user, server(), "Held", "1"});
        QVERIFY(!holder.waitForLine("granted ").isEmpty());
        const ClientRun removal = admin({"remove", "--user", user, "--hold-off", "60"});
        QVERIFY2(removal.output.startsWith("1 lease removed"), qPrintable(removal.output));
        QCOMPARE(holder.waitForLine("ended "), QStringLiteral("ended admin_removed: An administrator took this seat back."));
        QCOMPARE(holder.finish(), 3);
        QVERIFY2(holder.output().endsWith("released admin_removed\n"), qPrintable(holder.output()));

        ExampleClient again(language, {"--user", user, server(), "Held", "1"});
        QCOMPARE(again.finish(), 2);
        QVERIFY2(QRegularExpression("^denied held_off: An administrator took your seat of Held of version 1 back; ask "
                                    "again in \\d+ seconds\\. \\(retry after \\d+ s\\)\n$")
                     .match(again.output())
                     .hasMatch(),
                 qPrintable(again.output()));
    }

    void idleSeatGoesToAWaiter_data()
    {
        addLanguages();
    }

    // The application says its user has been idle an hour: the seat goes to
    // the next client that waits for it, and the holder hears why.
    void idleSeatGoesToAWaiter()
    {
        QFETCH(QString, language);
        ExampleClient holder(language, {"--idle", "3600", "--user", "idle-" + language, server(), "Idle", "1"});
        QVERIFY(!holder.waitForLine("granted ").isEmpty());
        ExampleClient waiter(language, {"--wait", "30", "--hold", "0", "--user", "waiter-" + language, server(), "Idle", "1"});
        QCOMPARE(holder.waitForLine("ended ", 15000),
                 QStringLiteral("ended harvested: This seat was idle for longer than the seat policy allows, and someone "
                                "needs it."));
        QCOMPARE(holder.finish(), 3);
        QCOMPARE(waiter.finish(), 0);
        QVERIFY2(waiter.output().startsWith("granted "), qPrintable(waiter.output()));
    }

    void drainingIsADenial()
    {
        QCOMPARE(admin({"drain"}).exitCode, 0);
        ExampleClient asking("cpp", {"--user", "ann", server(), "One", "1"});
        QCOMPARE(asking.finish(), 2);
        QVERIFY2(asking.output().startsWith("denied draining: No seat for One of version 1 is granted here now"),
                 qPrintable(asking.output()));
        QCOMPARE(admin({"undrain"}).exitCode, 0);
    }

    // Without a list the servers come from NIVRALIC_SERVERS, else from the
    // user's client.conf; a list that does not read stops there.
    void serversFromTheEnvironmentOrTheConfiguration_data()
    {
        QTest::addColumn<QString>("environment"); // NIVRALIC_SERVERS; "-": unset
        QTest::addColumn<QString>("configuration"); // the user's client.conf; empty: none
        QTest::addColumn<QString>("line");
        const QString good = server();
        QTest::newRow("environment") << good << "servers = 127.0.0.1:1" << "granted ";
        QTest::newRow("configuration") << "-" << "# the site's servers\nservers = " + good << "granted ";
        QTest::newRow("environment wrong") << "127.0.0.1" << "servers = " + good
                                           << "no client: NIVRALIC_SERVERS: \"127.0.0.1\": a server is written host:port";
    }

    void serversFromTheEnvironmentOrTheConfiguration()
    {
        QFETCH(QString, environment);
        QFETCH(QString, configuration);
        QFETCH(QString, line);
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.filePath(".config/nivralic")));
        if (!configuration.isEmpty())
            writeFile(home.filePath(".config/nivralic/client.conf"), configuration.toUtf8());
        QProcess example;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert("HOME", home.path());
        variables.remove("XDG_CONFIG_HOME");
        variables.remove("NIVRALIC_SERVERS");
        if (environment != "-")
            variables.insert("NIVRALIC_SERVERS", environment);
        example.setProcessEnvironment(variables);
        example.setProcessChannelMode(QProcess::MergedChannels);
        example.start(NIVRALIC_EXAMPLE_C_PATH, {"--hold", "0", "", "One", "1"});
        QVERIFY(example.waitForFinished(10000));
        const QString output = QString::fromUtf8(example.readAll());
        QVERIFY2(output.startsWith(line), qPrintable(output));
    }

    // With nothing else, the SRV record of the search domain names the
    // server: in a network of the test's own, whose DNS server is dnsmasq.
    void serversFromDns()
    {
        QTemporaryDir work;
        QVERIFY(QDir().mkpath(work.filePath("licenses")));
        writeFile(work.filePath("licenses/l.lic"), licenseFileText({licenseEntity("DNS-1", "Dns", "1", 1)}));
        QProcess discovery;
        discovery.setProcessChannelMode(QProcess::MergedChannels);
        // The script makes its mounts private itself: in a chroot, unshare cannot.
        discovery.start("unshare", {"--net", "--mount", "--propagation", "unchanged", "sh",
                                    NIVRA_SOURCE_DIR "/tests/support/dns-discovery.sh", NIVRALICSERVER_PATH, work.path(),
                                    NIVRALIC_EXAMPLE_C_PATH, "--hold", "0", "", "Dns", "1"});
        QVERIFY(discovery.waitForFinished(30000));
        const QString output = QString::fromUtf8(discovery.readAll());
        if (discovery.exitCode() == 77)
            QSKIP(qPrintable(output));
        QVERIFY2(QRegularExpression("^granted [0-9a-f]{12}\nreleased ok\n$").match(output).hasMatch(), qPrintable(output));
        QCOMPARE(discovery.exitCode(), 0);
    }

    void tls_data()
    {
        addLanguages();
    }

    // Over TLS with the CA given; without it the server's certificate is
    // not trusted, and nothing is sent.
    void tls()
    {
        QFETCH(QString, language);
        Daemon daemon;
        TestPki pki;
        QString errorText;
        QVERIFY2(pki.create(daemon.path(QString()), errorText), qPrintable(errorText));
        QVERIFY(daemon.launch({licenseEntity("ONE-1", "One", "1", 1)},
                              "tlsCertificate=" + pki.serverCertificate.toUtf8() + "\ntlsKey=" + pki.serverKey.toUtf8()
                                  + "\n"));
        const QString url = QStringLiteral("https://127.0.0.1:%1").arg(daemon.port());
        ExampleClient holder(language, {"--ca", pki.caCertificate, url, "One", "1"});
        QVERIFY2(!holder.waitForLine("granted ").isEmpty(), qPrintable(holder.output()));
        QCOMPARE(holder.finish(), 0);

        ExampleClient untrusting(language, {url, "One", "1"});
        QCOMPARE(untrusting.finish(), 1);
        QVERIFY2(untrusting.output().startsWith("denied tls_failed: 127.0.0.1:"), qPrintable(untrusting.output()));
    }

    // The library built for Windows: it skips a server that does not
    // answer, keeps its seat with heartbeats past the server's time-out,
    // and resumes it when the server stops and comes back.
    void windowsUnderWine()
    {
        if (!ExampleClient::windowsAvailable())
            QSKIP("mingw-w64 or wine64 is not installed (scripts/setup.sh installs them)");
        // Wine makes its prefix at the first run, which takes a while.
        ExampleClient warmUp("windows", {});
        QCOMPARE(warmUp.finish(120000), 1);

        Daemon daemon;
        daemon.writeConfig(freePort(), false, QStringLiteral("127.0.0.1"),
                           "usageDatabase=" + daemon.path(QStringLiteral("usage.db")).toUtf8() + "\n");
        daemon.writeLicenseFile(QStringLiteral("licenses.lic"), {licenseEntity("WIN-1", "Win", "1", 1)});
        QVERIFY(daemon.start() && daemon.waitForListening());
        const QString servers = QStringLiteral("127.0.0.1:%1,127.0.0.1:%2").arg(freePort()).arg(daemon.port());
        ExampleClient holder("windows", {"--user", "win", servers, "Win", "1"});
        const QString granted = holder.waitForLine("granted ", 30000);
        QVERIFY2(!granted.isEmpty(), qPrintable(holder.output()));
        QTest::qWait(12000);
        QVERIFY(QJsonDocument(statusOf(daemon.port()).value("clients").toArray()).toJson().contains(granted.mid(8).toUtf8()));

        daemon.sendSignal(SIGTERM);
        QCOMPARE(daemon.waitForExit(), 0);
        QVERIFY(daemon.start() && daemon.waitForListening());
        const QString resumed = holder.waitForLine("resumed ", 15000);
        QCOMPARE(resumed, QStringLiteral("resumed ok: 127.0.0.1:%1").arg(daemon.port()));
        QCOMPARE(holder.finish(30000), 0);
        QVERIFY2(holder.output().endsWith("released ok\n"), qPrintable(holder.output()));
        HttpClient other;
        ParsedResponse answer;
        QVERIFY(acquire(other, daemon.port(), "Win", "1", answer));
        QVERIFY2(isGrant(answer), answer.body.constData());
    }
};

QTEST_GUILESS_MAIN(TestClientLibrary)
#include "tst_clientlibrary.moc"
