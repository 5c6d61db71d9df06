// The command line and the start-up failures of the real binary.
#include "Daemon.h"

#include <QDir>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

// Runs the daemon's executable with chosen arguments and configuration files, then judges it from
// outside by its exit code and the text it prints. Qt Test calls each private slot as a test; a
// slot ending in _data fills the table whose rows the slot of the same name runs through one at a
// time. Tests that need files create their own Daemon, which supplies the paths, so no state
// passes from one row to the next. Most runs go through runDaemon, while checkConfig and
// journalPriorities drive QProcess themselves because they need a working directory, separate
// output channels or a changed environment.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void versionAndHelp()
    {
        QString output;
        QCOMPARE(runDaemon({QStringLiteral("-v")}, output), 0);
        // The whole output is compared, so any extra line printed before or after the version
        // fails the test.
        QCOMPARE(output, QStringLiteral("nivralicserver 1.2.0\n"));

        QCOMPARE(runDaemon({QStringLiteral("-h")}, output), 0);
        QVERIFY2(output.contains(QStringLiteral("Nivra License Server")), qPrintable(output));
        QVERIFY(output.contains(QStringLiteral("-c <file>")));
        QVERIFY(output.contains(QStringLiteral("Use an alternative configuration file, default is")));
        QVERIFY(output.contains(QStringLiteral("/etc/opt/nivralicserver/nivralicserver.ini")));
    }

    void badArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")};
        QTest::newRow("missing value") << QStringList{QStringLiteral("-c")};
        // The option is spelled with a single dash only; two dashes and an equals sign must be
        // refused like any unknown option, not taken as -c x.ini.
        QTest::newRow("long form of c") << QStringList{QStringLiteral("--c=x.ini")};
    }

    void badArguments()
    {
        QFETCH(QStringList, arguments);
        QString output;
        QCOMPARE(runDaemon(arguments, output), 1);
    }

    void defaultConfigurationPath()
    {
        QString output;
        // Relies on the machine having no usable configuration at the default path: with one
        // installed, the daemon would start instead of ending with 1.
        QCOMPARE(runDaemon({}, output), 1);
        QVERIFY2(output.contains(QStringLiteral(
                     "Using configuration from \"/etc/opt/nivralicserver/nivralicserver.ini\"")),
                 qPrintable(output));
    }

    void unusableConfiguration_data()
    {
        // The error column holds the text as it is logged, with the surrounding quotes, since the
        // test looks for the exact line.
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("error");
        QTest::newRow("no host") << QByteArray("port=1\nlicenseDirectory=d\n") << "\"'host' not set\"";
        QTest::newRow("no port") << QByteArray("host=::1\nlicenseDirectory=d\n") << "\"'port' not set\"";
        QTest::newRow("no directory") << QByteArray("host=::1\nport=1\n") << "\"'licenseDirectory' not set\"";
        // Keys under a section header do not count as top-level keys. All three are out of reach
        // here, yet only the first one looked up, host, is named.
        QTest::newRow("keys in a section") << QByteArray("[s]\nhost=::1\nport=1\nlicenseDirectory=d\n") << "\"'host' not set\"";
        // Quotes inside the logged message come out escaped, so the expected text holds a
        // backslash before each quote around my-server.
        QTest::newRow("bad host") << QByteArray("host=my-server\nport=1\nlicenseDirectory=d\n")
                                  << "\"'host' is not an IPv4 or IPv6 address: \\\"my-server\\\"\"";
    }

    void unusableConfiguration()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, error);
        Daemon daemon;
        writeFile(daemon.iniPath(), ini);
        QString output;
        QCOMPARE(runDaemon({QStringLiteral("-c"), daemon.iniPath()}, output), 1);
        // Passing both values to one arg call replaces them in a single pass, so a percent sign in
        // the path cannot be taken for a placeholder.
        const QString line = QStringLiteral("Error loading configuration from \"%1\" : %2\n").arg(daemon.iniPath(), error);
        QVERIFY2(output.contains(line), qPrintable(output));
        // The exit code alone would not show that the daemon had opened its port before giving up.
        QVERIFY(!output.contains(QStringLiteral("Listening on")));
    }

    void checkConfig_data()
    {
        // Each row gives the configuration, the content of the one license file, the expected exit
        // code and the lines that must be in the report. A row may list only the lines that matter
        // to it.
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QByteArray>("licenseFile");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lines");
        const QByteArray base = "host=127.0.0.1\nport=8470\nlicenseDirectory=licenses\n";
        const QByteArray good = R"({"licenses":[
            {"id":"F1","product":"P","version":"3","count":5,"runType":"Floating","expirationDate":"2027-01-14"},
            {"id":"N1","product":"P","version":"3","count":1,"runType":"Nodelocked"}]})";
        // The total counts floating licenses only: F1 brings 5 seats, while the node-locked N1 is
        // listed but its count of 1 is not added, so the sum stays at 5 and not 6.
        QTest::newRow("all well") << base << good << 0
                                  << QStringList{"  listens on 127.0.0.1 port 8470",
                                                 "    F1: P 3, floating, 5 seats, expires 2027-01-14",
                                                 "    N1: P 3, node-locked, not served here, does not expire",
                                                 "  in all: 1 floating license, 5 seats", "Usage journal: off",
                                                 "No problems found."};
        // The port ends in the letter O, not a zero. Both faults must appear in one report, so the
        // check may not stop at the first one.
        QTest::newRow("typo and letter O")
            << QByteArray("host=127.0.0.1\nport=847O\nlicenseDirectory=licenses\nverboseLoging=true\n") << good << 1
            << QStringList{"  problem: Unknown key 'verboseLoging' in the configuration, ignored (did you mean "
                           "'verboseLogging'?)",
                           "  problem: 'port' is not a number from 0 to 65535: \"847O\"",
                           "Problems found: 2."};
        // The value is lowered to 3600 and remains usable, but the check still counts this as a
        // problem and ends with 1.
        QTest::newRow("value beyond its limit")
            << QByteArray(base + "resumeWindow=99999\n") << good << 1
            << QStringList{"  problem: 'resumeWindow' is above its limit of 3600: \"99999\"; 3600 is used"};
        // licenseDirectory is missing too, but a missing required key ends the reading, so the
        // count is 1 and not 2.
        QTest::newRow("configuration unusable") << QByteArray("port=1\n") << good << 1
                                                << QStringList{"  problem: 'host' not set", "Problems found: 1."};
        QTest::newRow("corrupt file") << base << QByteArray("{ not json") << 1
                                      << QStringList{"  problem: licenses.lic is left out: Corrupted license file"};
        QTest::newRow("bad entity") << base << QByteArray(R"({"licenses":[{"id":"X","product":"","version":"1"}]})")
                                    << 1 << QStringList{"  problem: licenses.lic: a license is left out: license X: Empty product"};
        // A count or a date that cannot be read is no "no limit" nor "does not expire".
        QTest::newRow("count as text")
            << base << QByteArray(R"({"licenses":[{"id":"X","product":"P","version":"1","count":"10"}]})") << 1
            << QStringList{"  problem: licenses.lic: a license is left out: license X: Count must be a whole number "
                           "in the 32-bit range: \"10\""};
        QTest::newRow("date not ISO")
            << base << QByteArray(R"({"licenses":[{"id":"X","product":"P","version":"1","expirationDate":"30/06/2027"}]})")
            << 1
            << QStringList{"  problem: licenses.lic: a license is left out: license X: expirationDate must be a date of "
                           "the form YYYY-MM-DD: \"30/06/2027\""};
        // Absent is different from unreadable: without count, runType and expirationDate the
        // license is valid, floating, unlimited and without end, and the exit code is 0.
        QTest::newRow("count absent") << base << QByteArray(R"({"licenses":[{"id":"X","product":"P","version":"1"}]})")
                                      << 0 << QStringList{"    X: P 1, floating, no limit (count absent or 0), does not expire"};
        QTest::newRow("directory missing") << QByteArray("host=::1\nport=1\nlicenseDirectory=nowhere\n") << good << 1
                                           << QStringList{"  problem: the directory does not exist"};
        // Only the line naming the journal is looked for; that the missing directory is a problem
        // shows in the exit code of 1.
        QTest::newRow("journal directory missing") << QByteArray(base + "usageDatabase=gone/usage.db\n") << good << 1
                                                   << QStringList{"Usage journal: gone/usage.db"};
        QTest::newRow("admin tokens unreadable") << QByteArray(base + "adminTokenFile=missing.tokens\n") << good << 1
                                                 << QStringList{"  problem: 'adminTokenFile' missing.tokens cannot be read"};
        // A missing journal file is fine as long as its directory exists, unlike the row with
        // gone/usage.db.
        QTest::newRow("journal to be created") << QByteArray(base + "usageDatabase=usage.db\n") << good << 0
                                               << QStringList{"  not there yet; created at start"};
    }

    // The check reads what a start reads, from the configuration's own
    // directory here, and starts nothing.
    void checkConfig()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QByteArray, licenseFile);
        Daemon daemon;
        writeFile(daemon.iniPath(), ini);
        writeFile(daemon.path(QStringLiteral("licenses/licenses.lic")), licenseFile);
        QProcess process;
        // The rows use relative names such as licenses and usage.db, so the process has to run in
        // the folder where the license file was just written.
        process.setWorkingDirectory(daemon.path(QString()));
        // As root the check reads the files as the service's user: here the
        // test's own, in a folder only root may enter.
        process.start(daemonBinary(), {QStringLiteral("--check-config"), QStringLiteral("--user"), QStringLiteral("root"),
                                       QStringLiteral("-c"), daemon.iniPath()});
        QVERIFY(process.waitForFinished(10000));
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        QTEST(process.exitCode(), "exitCode");
        // The report belongs on standard output; anything on standard error, such as ordinary log
        // lines, fails the row.
        QVERIFY2(process.readAllStandardError().isEmpty(), qPrintable(output));
        QFETCH(QStringList, lines);
        // Whole lines are compared, leading spaces included, so a line with something added does
        // not match. Order is not checked, and further lines are allowed.
        for (const QString &line : qAsConst(lines))
            QVERIFY2(output.split(QLatin1Char('\n')).contains(line), qPrintable(line + QStringLiteral("\n---\n") + output));
    }

    // Run as root, the check reads the files as the service's user would: a
    // token file only root may read passes for root and fails for the user.
    void checkConfigAsTheServiceUser()
    {
        if (::geteuid() != 0)
            QSKIP("becoming another user needs root");
        Daemon daemon;
        // Others need to read and enter the folder; otherwise nobody would already fail there, and
        // the token file's own permissions would not be what is tested.
        QVERIFY(QFile::setPermissions(daemon.path(QString()), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                                  | QFile::ReadOther | QFile::ExeOther));
        const QString tokens = daemon.path(QStringLiteral("admin.tokens"));
        writeFile(tokens, "ops:s3cret-token-for-tests\n");
        QVERIFY(QFile::setPermissions(tokens, QFile::ReadOwner | QFile::WriteOwner));
        daemon.writeConfig(0, false, QStringLiteral("127.0.0.1"), "adminTokenFile=" + tokens.toUtf8() + "\n");
        // A missing license directory is a problem of its own and would turn the expected 0 of the
        // first run into 1.
        QDir().mkpath(daemon.licenseDir());
        QString output;
        QCOMPARE(runDaemon({"--check-config", "--user", "root", "-c", daemon.iniPath()}, output), 0);
        QVERIFY2(output.contains(QStringLiteral("Checked as user root")), qPrintable(output));
        // Same files and same configuration as the run before; only the user differs, so the new
        // problem can come only from that user's rights.
        QCOMPARE(runDaemon({"--check-config", "--user", "nobody", "-c", daemon.iniPath()}, output), 1);
        QVERIFY2(output.contains(QStringLiteral("Checked as user nobody, who reads the files as the service\n")),
                 qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("  problem: 'adminTokenFile' %1 cannot be read").arg(tokens)), qPrintable(output));
        QCOMPARE(runDaemon({"--check-config", "--user", "no-such-user", "-c", daemon.iniPath()}, output), 1);
        QVERIFY2(output.contains(QStringLiteral("  problem: there is no user no-such-user to check the files as")),
                 qPrintable(output));
    }

    // Under systemd the journal reads each line's priority from its prefix;
    // a variable inherited by a process whose standard error goes elsewhere
    // changes nothing.
    void journalPriorities_data()
    {
        QTest::addColumn<bool>("streamMatches");
        QTest::newRow("standard error is the journal") << true;
        QTest::newRow("variable only") << false;
    }

    void journalPriorities()
    {
        QFETCH(bool, streamMatches);
        Daemon daemon;
        daemon.writeConfig(freePort(), false, QStringLiteral("127.0.0.1"), "colour=blue\n");
        const QString logPath = daemon.path(QStringLiteral("stderr.log"));
        // The file must exist before the daemon starts, because its device and inode numbers go
        // into the environment variable.
        writeFile(logPath, QByteArray());
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(logPath).constData(), &status), 0);
        // JOURNAL_STREAM has the form device:inode. For device 5 and inode 700 the matching row
        // passes 5:700; the other passes 5:701, which does not name the file that standard error
        // goes to.
        const QString stream = QStringLiteral("%1:%2").arg(status.st_dev).arg(status.st_ino + (streamMatches ? 0 : 1));

        auto run = [&](const QString &ini) {
            QProcess process;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("JOURNAL_STREAM"), stream);
            process.setProcessEnvironment(environment);
            // Appending keeps the first run's lines when the second run writes to the same file.
            process.setStandardErrorFile(logPath, QIODevice::Append);
            process.start(daemonBinary(), {QStringLiteral("-c"), ini});
            // With a good configuration the daemon keeps running, so after 1.5 seconds, time
            // enough to log its start, it is asked to stop. The run with the missing file ends by
            // itself within that time.
            if (!process.waitForFinished(1500)) {
                ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
                process.waitForFinished(10000);
            }
        };
        run(daemon.iniPath());
        run(daemon.path(QStringLiteral("missing.ini")));
        QFile file(logPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString log = QString::fromUtf8(file.readAll());
        const QString configLine = QStringLiteral("Configuration %1: Unknown key 'colour' in the configuration, ignored")
                                       .arg(daemon.iniPath());
        // The numbers are syslog priorities: 7 debug, 6 information, 4 warning, 3 error. The first
        // four lines come from the run that starts, the last from the run with missing.ini. The
        // listening line is cut before the port, which varies.
        const QStringList expected{
            QStringLiteral("<7>Using configuration from \"%1\"").arg(daemon.iniPath()),
            QStringLiteral("<4>") + configLine,
            QStringLiteral("<6>License directory loaded: 0 licenses, 0 seats"),
            QStringLiteral("<7>\"Listening on 127.0.0.1:"),
            QStringLiteral("<3>Error loading configuration from"),
        };
        for (const QString &prefixed : expected) {
            // A prefix such as <7> is three characters long, so the plain text starts at index 3.
            const QString plain = prefixed.mid(3);
            QVERIFY2(log.contains(streamMatches ? prefixed : plain), qPrintable(log));
        }
        // The plain text is also found inside a prefixed line, so the loop alone would not notice
        // unwanted prefixes. This checks that no line, the first included, starts with an angle
        // bracket.
        if (!streamMatches)
            QVERIFY2(!log.contains(QStringLiteral("\n<")) && !log.startsWith(QLatin1Char('<')), qPrintable(log));
    }

    void missingFileOrDirectoryGiven()
    {
        Daemon daemon;
        QString output;
        const QString missing = daemon.path(QStringLiteral("missing.ini"));
        QCOMPARE(runDaemon({QStringLiteral("-c"), missing}, output), 1);
        QVERIFY2(output.contains(QStringLiteral("Error loading configuration from \"%1\" : \"File not exists\"").arg(missing)),
                 qPrintable(output));

        // A directory passes the test for existence but yields no keys, so the error is that of a
        // configuration without host rather than that of a missing file.
        QCOMPARE(runDaemon({QStringLiteral("-c"), daemon.licenseDir()}, output), 1);
        QVERIFY2(output.contains(QStringLiteral("\"%1\" : \"'host' not set\"").arg(daemon.licenseDir())), qPrintable(output));
    }
};

// The guiless main creates a QCoreApplication, enough for QProcess, so the tests run without a
// display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
