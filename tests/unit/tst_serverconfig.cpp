/*
 * Writes small ini files and checks what loadServerConfig makes of them: the settings it reads,
 * the error it refuses a file with, and the warnings it gives for lines that were likely not
 * meant. Almost every test gets its lines from a _data slot, adds the three required keys where
 * the row lacks them, and loads the result from a fresh file. A refused file gives an empty result
 * and one exact message. A further test holds the two references against the list of keys the
 * program itself reports.
 */
#include "LicenseFiles.h"
#include "server/ServerConfig.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace LicenseServer;

// The temporary directory and the file counter are shared by all tests, the settings are not: each
// row loads its own. Messages are compared word for word, so rewording one in the loader means
// changing its row here.
class TestServerConfig : public QObject {
    Q_OBJECT

private:
    // One file per row: the ini reader caches files by path, size and time.
    QString writeIni(const QByteArray &content)
    {
        // The counter goes up before it is used, giving 1.ini, 2.ini and so on. It must not be
        // reset between tests, or a path would be used again and the cached content of the earlier
        // file could be read.
        const QString path = m_dir.filePath(QString::number(++m_files) + QStringLiteral(".ini"));
        writeFile(path, content);
        return path;
    }

    // Deleted with all its files when the test object goes, so the files stay in place for the
    // whole run.
    QTemporaryDir m_dir;
    int m_files = 0;

private slots:
    void readsValues_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("licenseDirectory");
        QTest::addColumn<bool>("verbose");

        // Ends with a line break, so rows can append one more key directly and it starts on a line
        // of its own.
        const QByteArray base = "host=127.0.0.1\nport=8470\nlicenseDirectory=/srv/lic\n";
        QTest::newRow("required keys only") << base << "127.0.0.1" << 8470 << "/srv/lic" << false;
        // Keys under [General] count the same as keys before any section; those under another
        // section do not, as rejects_data() shows.
        QTest::newRow("general section") << QByteArray("[General]\n" + base) << "127.0.0.1" << 8470 << "/srv/lic" << false;
        QTest::newRow("ipv6 any") << QByteArray("host=::\nport=1\nlicenseDirectory=rel/dir\n") << "::" << 1 << "rel/dir" << false;
        // 0 is a valid port and asks the system to choose one. That is why an unreadable port must
        // be refused and not turned into 0.
        QTest::newRow("system's port") << QByteArray("host=::\nport=0\nlicenseDirectory=d\n") << "::" << 0 << "d" << false;
        QTest::newRow("highest port") << QByteArray("host=::\nport=65535\nlicenseDirectory=d\n") << "::" << 65535 << "d" << false;
        // The key has to be there, but its value may be empty. Leaving the key out is an error,
        // "'licenseDirectory' not set".
        QTest::newRow("empty directory value") << QByteArray("host=0.0.0.0\nport=1\nlicenseDirectory=\n") << "0.0.0.0" << 1 << "" << false;
        for (const char *on : {"true", "1", "yes", "TRUE"})
            QTest::addRow("verbose %s", on) << QByteArray(base + "verboseLogging=" + on) << "127.0.0.1" << 8470 << "/srv/lic" << true;
        // These are the values read as false, in any case for the word, and an empty value is one
        // of them. Another word such as "no" is read as true, with a warning.
        for (const char *off : {"false", "FALSE", "0", ""})
            QTest::addRow("quiet '%s'", off) << QByteArray(base + "verboseLogging=" + off) << "127.0.0.1" << 8470 << "/srv/lic" << false;
    }

    void readsValues()
    {
        QFETCH(QByteArray, ini);
        QString errorText;
        const auto config = loadServerConfig(writeIni(ini), errorText);
        QVERIFY2(config, qPrintable(errorText));
        QTEST(config->host.toString(), "host");
        // The column is an int, and QTEST needs the value to have the column's own type.
        QTEST(int(config->port), "port");
        QTEST(config->licenseDirectory, "licenseDirectory");
        QTEST(config->verboseLogging, "verbose");
        // Success must leave the error text empty, so a caller never finds a message beside a
        // usable result.
        QVERIFY(errorText.isEmpty());
    }

    void rejects_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("error");
        // All three required keys are missing here, and the message names only host: the first
        // problem found is the one reported.
        QTest::newRow("empty file") << QByteArray() << "'host' not set";
        QTest::newRow("no host") << QByteArray("port=1\nlicenseDirectory=d\n") << "'host' not set";
        QTest::newRow("no port") << QByteArray("host=::1\nlicenseDirectory=d\n") << "'port' not set";
        QTest::newRow("no directory") << QByteArray("host=::1\nport=1\n") << "'licenseDirectory' not set";
        // Required keys in a section other than [General] are as good as absent.
        QTest::newRow("keys in a section") << QByteArray("[server]\nhost=::1\nport=1\nlicenseDirectory=d\n") << "'host' not set";
        QTest::newRow("key case matters") << QByteArray("Host=::1\nport=1\nlicenseDirectory=d\n") << "'host' not set";
        // Only addresses are accepted and no name is looked up, not even localhost.
        QTest::newRow("host name") << QByteArray("host=localhost\nport=1\nlicenseDirectory=d\n")
                                   << "'host' is not an IPv4 or IPv6 address: \"localhost\"";
        // Present but empty is another error than missing, and the quotes in the message show that
        // the value was empty.
        QTest::newRow("empty host") << QByteArray("host=\nport=1\nlicenseDirectory=d\n")
                                    << "'host' is not an IPv4 or IPv6 address: \"\"";
        // A port that cannot be read is no port the system may choose, nor its low 16 bits.
        for (const char *port : {"847O", "", "8080x", "70000", "-1", "1.5"})
            QTest::addRow("port '%s'", port) << QByteArray("host=::1\nlicenseDirectory=d\nport=" + QByteArray(port))
                                             << QStringLiteral("'port' is not a number from 0 to 65535: \"%1\"").arg(port);
        // A complete, valid start for the rows below, so the one line each of them adds is the
        // only reason for refusal.
        const QByteArray base = "host=::1\nport=1\nlicenseDirectory=d\n";
        QTest::newRow("zero time-out") << QByteArray(base + "requestTimeout=0") << "'requestTimeout' is not a whole number from 1 up: \"0\"";
        QTest::newRow("time-out in words") << QByteArray(base + "requestTimeout=ten")
                                           << "'requestTimeout' is not a whole number from 1 up: \"ten\"";
        QTest::newRow("empty line") << QByteArray(base + "maxQueueLength=0")
                                    << "'maxQueueLength' is not a whole number from 1 up: \"0\"";
        QTest::newRow("negative ceiling") << QByteArray(base + "maxConnections=-5")
                                          << "'maxConnections' is not a whole number from 1 up: \"-5\"";
        QTest::newRow("endpoint without scheme") << QByteArray(base + "clusterEndpoints=10.0.0.1:2379")
                                                 << "'clusterEndpoints' holds no etcd client URL such as "
                                                    "http://127.0.0.1:2379: \"10.0.0.1:2379\"";
        // A path after the port is an error, while a lone trailing slash is accepted and dropped,
        // as readsClusterSettings_data() shows.
        QTest::newRow("endpoint with a path") << QByteArray(base + "clusterEndpoints=http://a:2379/v3")
                                              << "'clusterEndpoints' holds no etcd client URL such as "
                                                 "http://127.0.0.1:2379: \"http://a:2379/v3\"";
        // Either scheme is fine alone. The message quotes the first endpoint that differs from
        // those before it, here the second one.
        QTest::newRow("http and https") << QByteArray(base + "clusterEndpoints=https://a:2379,http://b:2379")
                                        << "'clusterEndpoints' mixes http and https: \"http://b:2379\"";
        QTest::newRow("etcd certificate without key") << QByteArray(base + "clusterEndpoints=https://a:2379\nclusterCert=c.pem")
                                                      << "'clusterCert' and 'clusterKey' go together";
        // Slashes at the end of the prefix are dropped, and "/" has nothing else, so what remains
        // is empty.
        QTest::newRow("empty prefix") << QByteArray(base + "clusterPrefix=/") << "'clusterPrefix' is empty";
        QTest::newRow("expired licenses") << QByteArray(base + "expiredLicenses=deny")
                                          << "'expiredLicenses' is neither serve nor refuse: \"deny\"";
        QTest::newRow("proxy by name") << QByteArray(base + "trustedProxies=10.0.0.0/8,lb.example")
                                       << "'trustedProxies' holds no network such as 10.0.0.0/8 or address such as "
                                          "192.0.2.10: \"lb.example\"";
        QTest::newRow("node name with a slash") << QByteArray(base + "nodeName=a/b")
                                                << "'nodeName' must be a name without '/': \"a/b\"";
        // The same text serves three half-finished set-ups: a certificate alone, a key alone, and
        // a client CA without either.
        const char *tlsPairs = "TLS needs both 'tlsCertificate' and 'tlsKey' ('tlsClientCA' only with them)";
        QTest::newRow("certificate without key") << QByteArray(base + "tlsCertificate=c.pem") << tlsPairs;
        QTest::newRow("key without certificate") << QByteArray(base + "tlsKey=k.pem") << tlsPairs;
        QTest::newRow("client CA without TLS") << QByteArray(base + "tlsClientCA=ca.pem") << tlsPairs;
        QTest::newRow("status network by name") << QByteArray(base + "statusAllow=office.example")
                                                << "'statusAllow' holds no network such as 10.0.0.0/8 or address such as "
                                                   "192.0.2.10: \"office.example\"";
        // The end shared by the working hours messages; each row puts the key and the refused
        // value in front of it.
        const QString hoursForm = QStringLiteral(" is not working hours such as 'Mon-Fri 08:00-18:00' (days Mon to Sun as"
                                                 " a range or a list, then HH:MM-HH:MM, start before end)");
        // Hours have to start and end on the same day: a shift over midnight cannot be written as
        // one span.
        QTest::newRow("working hours backwards") << QByteArray(base + "workingHours=Mon-Fri 18:00-08:00")
                                                 << "'workingHours': 'Mon-Fri 18:00-08:00'" + hoursForm;
        QTest::newRow("working days in words") << QByteArray(base + "workingHours=weekdays 08:00-18:00")
                                               << "'workingHours': 'weekdays 08:00-18:00'" + hoursForm;
        // A range does not run over the end of the week. Friday to Monday has to be written as a
        // list.
        QTest::newRow("working days reversed") << QByteArray(base + "workingHours=Fri-Mon 08:00-18:00")
                                               << "'workingHours': 'Fri-Mon 08:00-18:00'" + hoursForm;
    }

    // The hours of one week, from Monday 14 December 2026, in the server's zone.
    void readsWorkingHours_data()
    {
        QTest::addColumn<QByteArray>("lines");
        // The total is compared, not the single spans, so a row is checked by multiplying days by
        // hours.
        QTest::addColumn<double>("hoursAWeek");
        QTest::newRow("default") << QByteArray() << 50.0;
        // Two days of three and a half hours make 7. The comma needs no quotes here, while the
        // last row shows that quotes do no harm.
        QTest::newRow("a list of days") << QByteArray("workingHours=Mon,Wed 09:00-12:30\n") << 7.0;
        // 24:00 is allowed as the end of a day and means the full day, so two days give 48 hours.
        QTest::newRow("whole weekend days") << QByteArray("workingHours=Sat-Sun 00:00-24:00\n") << 48.0;
        // A range and a single day can be mixed: Monday, Tuesday and Thursday at two hours each
        // make 6.
        QTest::newRow("range and day") << QByteArray("workingHours=\"Mon-Tue,Thu 08:00-10:00\"\n") << 6.0;
    }

    void readsWorkingHours()
    {
        QFETCH(QByteArray, lines);
        QFETCH(double, hoursAWeek);
        QString errorText;
        const auto config = loadServerConfig(writeIni("host=::1\nport=1\nlicenseDirectory=d\n" + lines), errorText);
        QVERIFY2(config, qPrintable(errorText));
        const QDateTime monday(QDate(2026, 12, 14), QTime(0, 0), Qt::LocalTime);
        qint64 working = 0;
        // Each span is a start and an end in milliseconds, limited to the week asked for. Adding
        // up the differences gives the working time.
        for (const auto &span : config->workingHours.spans(monday.toMSecsSinceEpoch(), monday.addDays(7).toMSecsSinceEpoch()))
            working += span.second - span.first;
        // 3600000 milliseconds are one hour. Dividing by a floating-point number keeps half hours,
        // which a whole-number division would drop.
        QCOMPARE(working / 3600000.0, hoursAWeek);
    }

    void readsClusterSettings_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QStringList>("endpoints");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("nodeName");
        // Without endpoints the cluster is off, but prefix and node name are filled in all the
        // same. Rows set nodeName themselves because its default differs from machine to machine.
        QTest::newRow("alone") << QByteArray("nodeName=n1\n") << QStringList() << "/nivralicserver" << "n1";
        QTest::newRow("one endpoint") << QByteArray("clusterEndpoints=http://10.0.0.1:2379/\nnodeName=n1\n")
                                      << QStringList{"http://10.0.0.1:2379"} << "/nivralicserver" << "n1";
        // Blanks around the commas are dropped and the order of the endpoints is kept. The prefix
        // loses its last slash but keeps the first.
        QTest::newRow("three, spaced, own prefix")
            << QByteArray("clusterEndpoints=http://a:2379, http://b:2379 ,http://c:2379\nclusterPrefix=/site/lic/\nnodeName=n2\n")
            << QStringList{"http://a:2379", "http://b:2379", "http://c:2379"} << "/site/lic" << "n2";
    }

    void readsClusterSettings()
    {
        QFETCH(QByteArray, lines);
        QString errorText;
        const auto config = loadServerConfig(writeIni("host=::1\nport=1\nlicenseDirectory=d\n" + lines), errorText);
        QVERIFY2(config, qPrintable(errorText));
        QStringList endpoints;
        for (const QUrl &url : config->cluster.endpoints)
            endpoints << url.toString();
        QTEST(endpoints, "endpoints");
        QTEST(config->cluster.prefix, "prefix");
        QTEST(config->cluster.nodeName, "nodeName");
        // Endpoints alone switch the cluster on: a prefix or a node name without them does not.
        QCOMPARE(config->cluster.isOn(), !endpoints.isEmpty());
    }

    void readsTrustedProxies()
    {
        QString errorText;
        const auto config = loadServerConfig(
            writeIni("host=::1\nport=1\nlicenseDirectory=d\ntrustedProxies=10.0.0.0/8, 192.0.2.10 ,fd00::1\n"), errorText);
        QVERIFY2(config, qPrintable(errorText));
        // An address without a length stands for itself only, which is /32 for IPv4 and /128 for
        // IPv6. The comparison also covers the order of the entries.
        const QList<QPair<QHostAddress, int>> expected{QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
                                                       QHostAddress::parseSubnet(QStringLiteral("192.0.2.10/32")),
                                                       QHostAddress::parseSubnet(QStringLiteral("fd00::1/128"))};
        QCOMPARE(config->trustedProxies, expected);
        // Expired licenses are served unless the file says otherwise. The load below shows that
        // the word "refuse" changes that.
        QVERIFY(!config->refuseExpiredLicenses);
        QVERIFY(loadServerConfig(writeIni("host=::1\nport=1\nlicenseDirectory=d\nexpiredLicenses=refuse\n"), errorText)
                    ->refuseExpiredLicenses);
    }

    void nodeNameDefaultsToTheHostName()
    {
        QString errorText;
        const auto config = loadServerConfig(writeIni("host=::1\nport=1\nlicenseDirectory=d\n"), errorText);
        QVERIFY(config);
        // Compared with what Qt reports for this machine, since a fixed name would hold on one
        // computer only.
        QCOMPARE(config->cluster.nodeName, QSysInfo::machineHostName());
    }

    void readsLimits_data()
    {
        QTest::addColumn<QByteArray>("lines");
        // Milliseconds here, while the file gives requestTimeout in seconds. The longest wait in
        // line stays in seconds on both sides.
        QTest::addColumn<int>("requestTimeoutMs");
        QTest::addColumn<int>("maxConnections");
        QTest::addColumn<int>("maxQueueWaitSeconds");
        QTest::addColumn<int>("maxQueueLength");
        // No ceiling on connections is 0 in the settings, yet a file cannot ask for it with a
        // number below 1: the loader takes whole numbers from 1 up.
        QTest::newRow("defaults") << QByteArray() << 30000 << 0 << 600 << 1000;
        QTest::newRow("both set") << QByteArray("requestTimeout=5\nmaxConnections=100\n") << 5000 << 100 << 600 << 1000;
        // Two billion seconds would overflow an int once turned into milliseconds. The cap of
        // 86400 seconds comes first, so the result is 86400000 and not a negative or random time.
        QTest::newRow("time-out capped at a day") << QByteArray("requestTimeout=2000000000\n") << 86400000 << 0 << 600 << 1000;
        // 90000 seconds are cut to a day, 86400, without refusing the file. The length of the line
        // is a separate setting and is taken as written.
        QTest::newRow("waiting in line") << QByteArray("maxQueueWait=90000\nmaxQueueLength=5\n") << 30000 << 0 << 86400 << 5;
    }

    void readsLimits()
    {
        QFETCH(QByteArray, lines);
        QString errorText;
        const auto config = loadServerConfig(writeIni("host=::1\nport=1\nlicenseDirectory=d\n" + lines), errorText);
        QVERIFY2(config, qPrintable(errorText));
        QTEST(config->requestTimeoutMs, "requestTimeoutMs");
        QTEST(config->maxConnections, "maxConnections");
        QTEST(config->maxQueueWaitSeconds, "maxQueueWaitSeconds");
        QTEST(config->maxQueueLength, "maxQueueLength");
    }

    void rejects()
    {
        QFETCH(QByteArray, ini);
        QString errorText;
        // Each row must fail to load; a message alone would not be enough, since warnings do not
        // stop a file from loading.
        QVERIFY(!loadServerConfig(writeIni(ini), errorText));
        QTEST(errorText, "error");
    }

    // Each line read but likely not meant gives one warning; the values
    // still load as they always did.
    void warnsOfLikelyMistakes_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QStringList>("warnings");
        // No warning may come from keys the loader knows, even with an empty value, nor from a
        // [General] section further down in the file.
        QTest::newRow("every known key") << QByteArray("verboseLogging=TRUE\nrequestTimeout=5\nmaxConnections=9\n"
                                                       "usageDatabase=u.db\nusageRetentionDays=9\nclusterPrefix=/x\n"
                                                       "nodeName=n\ntrustedProxies=\nexpiredLicenses=refuse\n[General]\nclusterEndpoints=\n")
                                         << QStringList();
        // The warnings come sorted by key, not in the order of the file: Port is last in the file
        // and first here. It is unknown because the case of a key matters.
        QTest::newRow("typos") << QByteArray("verboseLoging=true\nusageDatabse=u.db\nPort=1\n")
                               << QStringList{"Unknown key 'Port' in the configuration, ignored (did you mean 'port'?)",
                                              "Unknown key 'usageDatabse' in the configuration, ignored (did you mean "
                                              "'usageDatabase'?)",
                                              "Unknown key 'verboseLoging' in the configuration, ignored (did you "
                                              "mean 'verboseLogging'?)"};
        // Nothing among the known keys is close to this one, so the warning makes no suggestion.
        QTest::newRow("nothing like it") << QByteArray("colour=blue\n")
                                         << QStringList{"Unknown key 'colour' in the configuration, ignored"};
        // The key itself is known, so the warning is about its place. Calling it unknown would
        // send the reader looking for a typing error.
        QTest::newRow("section") << QByteArray("[server]\nmaxConnections=3\n")
                                 << QStringList{"Key 'maxConnections' is inside section [server] and ignored: settings "
                                                "are read only before the first section"};
        // "no" switches logging on, which is the opposite of what it says. The warning is what
        // tells the administrator so.
        QTest::newRow("switch word") << QByteArray("verboseLogging=no\n")
                                     << QStringList{"'verboseLogging' is neither true nor false: \"no\"; read as true"};
        QTest::newRow("switch words for hidden names") << QByteArray("hideUserNames=yes please\n")
                                                       << QStringList{"'hideUserNames' is neither true nor false: \"yes "
                                                                      "please\"; read as true"};
        // maxQueueWait is exactly at its limit and gives no warning, while requestTimeout is one
        // second over and does. Values above the limit are lowered, not refused.
        QTest::newRow("above their limits")
            << QByteArray("resumeWindow=99999\nrequestTimeout=86401\nmaxQueueWait=86400\n")
            << QStringList{"'requestTimeout' is above its limit of 86400: \"86401\"; 86400 is used",
                           "'resumeWindow' is above its limit of 3600: \"99999\"; 3600 is used"};
    }

    void warnsOfLikelyMistakes()
    {
        QFETCH(QByteArray, lines);
        QString errorText;
        QStringList warnings;
        // The list of warnings is an optional last argument, which the other tests leave out. The
        // file must load in spite of the warnings.
        QVERIFY2(loadServerConfig(writeIni("host=::1\nport=1\nlicenseDirectory=d\n" + lines), errorText, &warnings),
                 qPrintable(errorText));
        QTEST(warnings, "warnings");
    }

    // The two references an administrator reads name every key the daemon
    // reads: the configuration reference in docs/ and the manual page.
    void everyKeyIsDocumented_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("sectionStart");
        QTest::addColumn<QString>("sectionEnd");
        // The start and end marks cut out the one chapter to search. A key mentioned only
        // elsewhere in the file does not count as documented.
        QTest::newRow("configuration reference") << QStringLiteral(NIVRA_SOURCE_DIR "/docs/configuration.md")
                                                 << "# Configuration\n" << "\n# ";
        // .SH starts a section in the manual page's source, so the next one ends the chapter.
        // NIVRA_SOURCE_DIR has to be a string literal, as it is joined to the path when compiling.
        QTest::newRow("manual page") << QStringLiteral(NIVRA_SOURCE_DIR "/packaging/man/nivralicserver.8.in")
                                     << "\n.SH CONFIGURATION\n" << "\n.SH ";
    }

    void everyKeyIsDocumented()
    {
        QFETCH(QString, file);
        QFETCH(QString, sectionStart);
        QFETCH(QString, sectionEnd);
        QFile reference(file);
        QVERIFY2(reference.open(QIODevice::ReadOnly), qPrintable(file));
        const QString text = QString::fromUtf8(reference.readAll());
        const int start = text.indexOf(sectionStart);
        QVERIFY(start >= 0);
        // The search for the end begins behind the heading, otherwise the heading found first
        // could be taken for its own end.
        const QString section = text.mid(start, text.indexOf(sectionEnd, start + sectionStart.size()) - start);
        QStringList missing;
        // The list comes from the program, so a key added there fails this test until both
        // references name it.
        for (const QString &key : configurationKeys()) {
            // \b asks for a whole word: "port" inside "support" does not pass for the key port.
            if (!section.contains(QRegularExpression(QStringLiteral("\\b%1\\b").arg(key))))
                missing << key;
        }
        // Missing keys are collected first, so one run names them all instead of stopping at the
        // first.
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("not in %1: %2").arg(file, missing.join(QStringLiteral(", ")))));
    }

    void rejectsMissingFileAndDirectory()
    {
        QString errorText;
        QVERIFY(!loadServerConfig(m_dir.filePath(QStringLiteral("absent.ini")), errorText));
        QCOMPARE(errorText, QStringLiteral("File not exists"));
        // A directory exists but holds no settings, so the complaint is about the first required
        // key and not about a missing file.
        QVERIFY(!loadServerConfig(m_dir.path(), errorText));
        QCOMPARE(errorText, QStringLiteral("'host' not set"));
    }
};

// Needs no display, as only a QCoreApplication is created. The moc file below belongs to the class
// with Q_OBJECT defined in this source file.
QTEST_GUILESS_MAIN(TestServerConfig)
#include "tst_serverconfig.moc"
