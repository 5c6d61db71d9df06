// The command line and the start-up failures of the real binary.
#include "Daemon.h"

#include <QTest>

// Each test hands runDaemon an argument list, then checks the exit code it returns and the text it
// puts in output. The failing cases rely on the process ending by itself with code 1.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void versionAndHelp()
    {
        QString output;
        QCOMPARE(runDaemon({QStringLiteral("-v")}, output), 0);
        // The whole output is compared, so one extra log line before or after the version fails
        // the test.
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
        QTest::newRow("long form of c") << QStringList{QStringLiteral("--c=x.ini")};
    }

    void badArguments()
    {
        QFETCH(QStringList, arguments);
        QString output;
        // Only the exit code is compared here; the wording of the message is left open.
        QCOMPARE(runDaemon(arguments, output), 1);
    }

    void defaultConfigurationPath()
    {
        QString output;
        // Expecting 1 means the test counts on a machine with no usable configuration at the
        // default path.
        QCOMPARE(runDaemon({}, output), 1);
        QVERIFY2(output.contains(QStringLiteral(
                     "Using configuration from \"/etc/opt/nivralicserver/nivralicserver.ini\"")),
                 qPrintable(output));
    }

    void unusableConfiguration_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("error");
        // Each of the first three rows leaves out one key and sets the other two, so the message
        // has to name exactly the missing one.
        QTest::newRow("no host") << QByteArray("port=1\nlicenseDirectory=d\n") << "\"'host' not set\"";
        QTest::newRow("no port") << QByteArray("host=::1\nlicenseDirectory=d\n") << "\"'port' not set\"";
        QTest::newRow("no directory") << QByteArray("host=::1\nport=1\n") << "\"'licenseDirectory' not set\"";
        // Under [s] none of the three keys is at the top level; the error names 'host', the first
        // one found missing.
        QTest::newRow("keys in a section") << QByteArray("[s]\nhost=::1\nport=1\nlicenseDirectory=d\n") << "\"'host' not set\"";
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
        // The closing line break pins the end of the message: for "no port" the line must stop
        // right after "'port' not set" and its quote.
        const QString line = QStringLiteral("Error loading configuration from \"%1\" : %2\n").arg(daemon.iniPath(), error);
        QVERIFY2(output.contains(line), qPrintable(output));
        QVERIFY(!output.contains(QStringLiteral("Listening on")));
    }

    void missingFileOrDirectoryGiven()
    {
        Daemon daemon;
        QString output;
        const QString missing = daemon.path(QStringLiteral("missing.ini"));
        QCOMPARE(runDaemon({QStringLiteral("-c"), missing}, output), 1);
        QVERIFY2(output.contains(QStringLiteral("Error loading configuration from \"%1\" : \"File not exists\"").arg(missing)),
                 qPrintable(output));

        // A directory does exist, so the run gets past "File not exists" and fails on the missing
        // host instead.
        QCOMPARE(runDaemon({QStringLiteral("-c"), daemon.licenseDir()}, output), 1);
        QVERIFY2(output.contains(QStringLiteral("\"%1\" : \"'host' not set\"").arg(daemon.licenseDir())), qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
