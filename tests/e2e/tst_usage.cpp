// The usage journal of the real daemon in a real SQLite file: a scripted run
// of grants, lease ends, denials, a withdrawn license, a SIGHUP, a kill -9
// and a restart gives exactly the expected rows and report; a journal whose
// directory turns read-only mid-run costs nothing but one log line, and
// catches up when the directory is writable again; a journal file deleted
// mid-run is noticed and begun anew with a run that says so; a journal
// locked at start opens once the lock is gone.
#include "ClientTool.h"
#include "Daemon.h"
#include "HttpClient.h"
#include "LicenseFiles.h"
#include "MetricsText.h"
#include "SqliteShell.h"
#include "http/HeadEnd.h"
#include "usage/UsageJournal.h"
#include "usage/UsageReports.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <csignal>
#include <unistd.h>

namespace {

// A journal of the first schema, as the first release wrote it: the daemon
// upgrades it in place.
const QString firstSchema = QStringLiteral(
    "CREATE TABLE runs(id INTEGER PRIMARY KEY, started_at INTEGER NOT NULL, stopped_at INTEGER,"
    " last_seen_at INTEGER NOT NULL, stop_kind TEXT);"
    "CREATE TABLE sessions(id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL, lease INTEGER NOT NULL,"
    " license_id TEXT NOT NULL, product TEXT NOT NULL, version TEXT NOT NULL, client TEXT NOT NULL,"
    " granted_at INTEGER NOT NULL, released_at INTEGER, release_cause TEXT);"
    "CREATE INDEX sessions_by_lease ON sessions(run_id, lease);"
    "CREATE INDEX sessions_by_time ON sessions(granted_at);"
    "CREATE TABLE denials(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, product TEXT NOT NULL,"
    " version TEXT NOT NULL, reason TEXT NOT NULL, client TEXT NOT NULL);"
    "CREATE INDEX denials_by_time ON denials(at);"
    "CREATE TABLE reloads(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, licenses INTEGER NOT NULL,"
    " seats INTEGER NOT NULL);"
    "PRAGMA user_version=1;");

// Only the body is read, never the status line. A body that isn't JSON parses to an empty object,
// so a failed fetch shows up as zeros and empty strings in the caller's comparisons rather than as
// an error here. The query goes into the URL as it is, so a caller must escape it where needed.
QJsonObject usageReport(quint16 port, const QByteArray &query)
{
    return QJsonDocument::fromJson(fetch(port, "/usage.json?" + query).body).object();
}

// The journal commits twice a second: what a test checks is waited for,
// up to this long.
constexpr int journalWaitMs = 10000;

// Waits until the journal has written every event it took in, as its
// metrics tell.
bool journalCaughtUp(quint16 port)
{
    // An empty queue alone proves little: it is also empty before the first event has been taken
    // in. The second condition asks that something was committed at all. Call this after the
    // daemon has answered the request whose rows the test needs.
    return QTest::qWaitFor([port] {
        const QByteArray metrics = metricsOf(port);
        return sampleValue(metrics, "nivralic_usage_journal_queued_events") == 0
            && sampleValue(metrics, "nivralic_usage_journal_committed_events_total") > 0;
    }, 10000);
}

} // namespace

// Each test starts a daemon of its own on database files of its own, so the tests depend on
// neither their order nor each other's rows. They need the sqlite3 shell on the path and the
// client program at NIVRALIC_CLIENT_PATH. One test also needs root and skips itself without it.
class TestUsage : public QObject {
    Q_OBJECT

private slots:
    // Users and hosts are the names clients give: three people on two
    // machines behind one address are one client, three users and two
    // hosts; a client that names none counts as neither.
    void distinctUsersAndHostsAreNamesNotAddresses()
    {
        Daemon daemon;
        // Nine seats for four leases, so none of the requests can be denied and the counts below
        // depend on names alone.
        QVERIFY(daemon.launch({licenseEntity("P-9", "P", "1", 9)},
                              "usageDatabase=" + daemon.path(QStringLiteral("usage.db")).toUtf8() + "\n"));
        // The four clients live to the end of the test, so their leases are still held while the
        // reports are made: an open session has to count just like a finished one.
        HttpClient ana, bo, cy, unnamed;
        QVERIFY(leaseAs(ana, daemon.port(), "P", "1", "ana", "ws-1"));
        QVERIFY(leaseAs(bo, daemon.port(), "P", "1", "bo", "ws-1"));
        QVERIFY(leaseAs(cy, daemon.port(), "P", "1", "cy", "ws-2"));
        QVERIFY(lease(unnamed, daemon.port(), "P", "1"));
        // The reports count what is in the database, so all four grants have to be committed
        // first, or a name could be missing from the counts.
        QVERIFY(journalCaughtUp(daemon.port()));

        // Days are UTC days throughout, and 'from' and 'to' are both inclusive: the same date
        // twice asks for that one whole day.
        const QString today = QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate);
        const QJsonObject report = usageReport(daemon.port(), "from=" + today.toUtf8() + "&to=" + today.toUtf8());
        const QJsonObject license = report.value("licenses").toArray().first().toObject();
        // With a single license, the report's totals and the license's own counts cover the same
        // four sessions, so the same three figures must appear in both places.
        for (const QJsonObject &counted : {report, license}) {
            QCOMPARE(counted.value("distinctClients").toInt(), 1);
            QCOMPARE(counted.value("distinctUsers").toInt(), 3);
            QCOMPARE(counted.value("distinctHosts").toInt(), 2);
        }
        const ClientRun text = runClient({QStringLiteral("usage"), QStringLiteral("127.0.0.1:%1").arg(daemon.port())});
        QVERIFY2(text.output.contains(QStringLiteral(", 1 distinct clients, 3 users, 2 hosts\n")), qPrintable(text.output));
        // The row repeats the license's 1 client, 3 users and 2 hosts after its seat hours. The
        // hours are matched only by shape, since they depend on how fast the test runs; the 4
        // comes from the four leases.
        QVERIFY2(QRegularExpression(QStringLiteral("\nP-9 +[0-9.]+ +1 +3 +2 +4 ")).match(text.output).hasMatch(),
                 qPrintable(text.output));
    }

    // The order of steps fixes the row ids that the queries below rely on. Sessions come in order
    // of grant: 1 is a, 2 is b, 3 is d on W, 4 is e and 5 is f. Runs are 1 up to the SIGHUP, 2 up
    // to the kill, and 3 after the second start.
    void scriptedRunGivesExactRowsAndReport()
    {
        Daemon daemon;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        // W-1 gets a license file of its own, so that removing the file later withdraws this
        // license and leaves P-2 in force.
        daemon.writeLicenseFile(QStringLiteral("w.lic"), {licenseEntity("W-1", "W", "1", 1)});
        QVERIFY(daemon.launch({licenseEntity("P-2", "P", "1", 2)}, "usageDatabase=" + database.toUtf8() + "\n"));
        quint16 port = daemon.port();

        HttpClient a, b, d, e;
        // These two leases fill both seats of P-2, which gives the peak of 2 checked later and
        // makes the next request for P fail.
        QVERIFY(leaseAs(a, port, "P", "1", "ana", "ws-1"));
        QVERIFY(lease(b, port, "P", "1"));
        ParsedResponse response;
        HttpClient c, unknown;
        // The call itself succeeds, as an answer did arrive; it is the answer that must not be a
        // grant. This becomes the all_taken denial, and the request for a product with no license
        // becomes no_license.
        QVERIFY(acquire(c, port, "P", "1", response) && !isGrant(response));
        QVERIFY(acquire(unknown, port, "Nope", "7", response) && !isGrant(response));
        b.close();
        // b's seat is back before d takes one: the unnamed never held two at once.
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'P-2'"), 5000) >= 0);
        // Text that isn't JSON, sent on the connection that holds a's lease, makes the daemon
        // close the connection. Session 1 must then be recorded as malformed_heartbeat, not as
        // closed.
        a.send(httpRequest("POST", "/", "not json"));
        QVERIFY(a.waitForClose());

        QVERIFY(lease(d, port, "W", "1"));
        // The log's length is taken before the file is removed, so the wait below finds only a
        // load message written after this point and not an earlier one.
        const int beforeWithdrawal = daemon.log().size();
        QVERIFY(QFile::remove(daemon.licenseDir() + QStringLiteral("/w.lic")));
        QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 1 licenses"), 5000, beforeWithdrawal) >= 0);
        // d gives its seat back only after the withdrawal has been loaded. Its row must therefore
        // name license_withdrawn as the cause, even though it was the client that hung up.
        d.close();
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'W-1'"), 5000) >= 0);

        // e still holds its lease when the SIGHUP arrives. The daemon closes the connection, and
        // the session ends with run 1 as server_stopped.
        QVERIFY(lease(e, port, "P", "1"));
        const int beforeRestart = daemon.log().size();
        daemon.sendSignal(SIGHUP);
        QVERIFY(daemon.waitForLog(QStringLiteral("Listening on"), 10000, beforeRestart) >= 0);
        QVERIFY(e.waitForClose());
        QVERIFY(daemon.waitForListening());
        // The port is read anew after each restart, since the daemon need not listen on the same
        // one again.
        port = daemon.port();

        HttpClient f;
        QVERIFY(lease(f, port, "P", "1"));
        // The kill leaves the daemon no chance to write what it still has in memory. Without this
        // wait f's session might never reach the file, and the rows expected for run 2 would be
        // missing.
        QVERIFY(journalCaughtUp(port));
        const QByteArray metrics = metricsOf(port);
        // The counters are read before the kill, while the process that did the writing still
        // lives: nothing may have been dropped and no write may have failed on the way.
        QCOMPARE(sampleValue(metrics, "nivralic_usage_journal_dropped_events_total"), 0.0);
        QCOMPARE(sampleValue(metrics, "nivralic_usage_journal_failed_writes_total"), 0.0);
        QVERIFY2(promtoolComplaints(metrics).isEmpty(), qPrintable(promtoolComplaints(metrics)));
        daemon.sendSignal(SIGKILL);
        QVERIFY(daemon.waitForExit() != 0);
        const int beforeSecondStart = daemon.log().size();
        // The same configuration and database are used again. This start has to find run 2 without
        // an end, mark it as crashed and end the session it left open.
        QVERIFY(daemon.start());
        QVERIFY(daemon.waitForLog(QStringLiteral("Listening on"), 10000, beforeSecondStart) >= 0);
        QVERIFY(daemon.waitForListening());
        port = daemon.port();

        // The last column also proves that the session has ended: with released_at NULL the
        // comparison is NULL, which the shell prints as nothing instead of 1. The query is
        // repeated until the rows fit, because the journal commits a little after the event.
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(database, QStringLiteral("SELECT license_id, product, version, client, release_cause,"
                                                 " released_at >= granted_at FROM sessions ORDER BY id")),
                 (QStringList{"P-2|P|1|127.0.0.1|malformed_heartbeat|1", "P-2|P|1|127.0.0.1|closed|1",
                              "W-1|W|1|127.0.0.1|license_withdrawn|1", "P-2|P|1|127.0.0.1|server_stopped|1",
                              "P-2|P|1|127.0.0.1|server_stopped|1"}), journalWaitMs);
        // The killed run's lease ends when that run was last seen.
        QCOMPARE(sqlite(database, QStringLiteral("SELECT s.released_at = r.last_seen_at FROM sessions s"
                                                 " JOIN runs r ON r.id = s.run_id WHERE s.id = 5")),
                 QStringList{"1"});
        // The names a client gives are kept; none given is NULL.
        QCOMPARE(sqlite(database, QStringLiteral("SELECT id, user, host, user IS NULL FROM sessions WHERE id <= 2 ORDER BY id")),
                 (QStringList{"1|ana|ws-1|0", "2|||1"}));
        // Run 3 is the daemon running now: it has no stop_kind yet, so its second column is empty.
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(database, QStringLiteral("SELECT id, stop_kind FROM runs ORDER BY id")),
                                  (QStringList{"1|stopped", "2|crashed", "3|"}), journalWaitMs);
        QCOMPARE(sqlite(database, QStringLiteral("SELECT product, version, reason FROM denials ORDER BY id")),
                 (QStringList{"P|1|all_taken", "Nope|7|no_license"}));
        // One row for each time licenses were loaded. The first start has P-2 with 2 seats and W-1
        // with 1, giving 2 licenses and 3 seats. The withdrawal, the SIGHUP and the start after
        // the kill each see P-2 alone, giving 1 and 2.
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(database, QStringLiteral("SELECT licenses, seats FROM reloads ORDER BY id")),
                                  (QStringList{"2|3", "1|2", "1|2", "1|2"}), journalWaitMs);
        QCOMPARE(sqlite(database, QStringLiteral("PRAGMA user_version")), QStringList{QString::number(LicenseServer::UsageJournal::schemaVersion)});

        const QByteArray today = QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate).toUtf8();
        const QJsonObject report = usageReport(port, "from=" + today + "&to=" + today);
        QCOMPARE(report.value("distinctClients").toInt(), 1);
        const QJsonArray licenses = report.value("licenses").toArray();
        // W-1 is reported although its license is gone by now, because the report goes by the
        // sessions in the journal and not by the licenses in force.
        QCOMPARE(licenses.size(), 2);
        const QJsonObject p = licenses[0].toObject();
        QCOMPARE(p.value("id").toString(), QStringLiteral("P-2"));
        // Only a and b overlapped on P-2. The leases of e and f came later, one after the other,
        // so the day's peak stays at 2 although the license had four sessions.
        QCOMPARE(p.value("peakPerDay").toArray().first().toObject().value("peak").toInt(), 2);
        // The expected value is computed from the rows themselves, since the lengths of the
        // sessions differ from run to run. Times are in milliseconds, and 3,600,000 of them make
        // an hour.
        const double expectedSeatHours =
            sqlite(database, QStringLiteral("SELECT SUM(released_at - granted_at) FROM sessions WHERE license_id = 'P-2'"))
                .value(0)
                .toDouble()
            / 3600000.0;
        QVERIFY(qAbs(p.value("seatHours").toDouble() - expectedSeatHours) < 1e-9);
        QCOMPARE(licenses[1].toObject().value("peakPerDay").toArray().first().toObject().value("peak").toInt(), 1);
        // The breakdown appears only when 'by' is given, so a plain report must not carry the key
        // at all.
        QVERIFY(!report.contains("breakdown"));

        // By user: the one named client, and the rest under no name.
        const QJsonObject byUser = usageReport(port, "from=" + today + "&to=" + today + "&by=user");
        QCOMPARE(byUser.value("by").toString(), QStringLiteral("user"));
        const QJsonArray people = byUser.value("breakdown").toArray();
        QCOMPARE(people.size(), 2);
        QCOMPARE(people[0].toObject().value("name").toString(), QString());
        // Both refused requests, for P and for Nope, came from clients without a name, so they are
        // counted here and ana has none.
        QCOMPARE(people[0].toObject().value("denials").toInt(), 2);
        // The unnamed held four leases in all, from b, d, e and f, but each ended before the next
        // began. Their peak is 1 across all licenses.
        QCOMPARE(people[0].toObject().value("peak").toInt(), 1);
        QCOMPARE(people[1].toObject().value("name").toString(), QStringLiteral("ana"));
        QCOMPARE(people[1].toObject().value("peak").toInt(), 1);
        QCOMPARE(people[1].toObject().value("denials").toInt(), 0);
        // ana has exactly one session, so its length alone is her total and no sum is needed.
        const double anaHours =
            sqlite(database, QStringLiteral("SELECT released_at - granted_at FROM sessions WHERE user = 'ana'")).value(0).toDouble()
            / 3600000.0;
        QVERIFY(qAbs(people[1].toObject().value("seatHours").toDouble() - anaHours) < 1e-9);
        // Index 0 is again the entry without a name; ws-1 is the only host that was named.
        QCOMPARE(usageReport(port, "from=" + today + "&to=" + today + "&by=host").value("breakdown").toArray()[1]
                     .toObject().value("name").toString(),
                 QStringLiteral("ws-1"));
        // Within one day the entries come in order of product, so Nope stands before P although P
        // was denied first. The array is compared whole, so an extra entry would fail as well.
        QCOMPARE(report.value("denialsPerDay").toArray(),
                 (QJsonArray{QJsonObject{{"day", QString::fromUtf8(today)}, {"product", "Nope"}, {"count", 1}},
                             QJsonObject{{"day", QString::fromUtf8(today)}, {"product", "P"}, {"count", 1}}}));
        const QJsonObject onlyW = usageReport(port, "from=" + today + "&to=" + today + "&license=W-1");
        QCOMPARE(onlyW.value("licenses").toArray().size(), 1);

        QProcess client;
        client.start(QStringLiteral(NIVRALIC_CLIENT_PATH),
                     {QStringLiteral("usage"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--from"),
                      QString::fromUtf8(today), QStringLiteral("--to"), QString::fromUtf8(today), QStringLiteral("--csv")});
        QVERIFY(client.waitForFinished(10000));
        QCOMPARE(client.exitCode(), 0);
        const QString csv = QString::fromUtf8(client.readAllStandardOutput());
        // The CSV starts with its header and then the peaks, with names in quotes. Only the start
        // and one denial are checked, which leaves the other records free.
        QVERIFY2(csv.startsWith(QStringLiteral("record,day,name,value\npeak,%1,\"P-2\",2\n").arg(QString::fromUtf8(today))),
                 qPrintable(csv));
        QVERIFY2(csv.contains(QStringLiteral("denials,%1,\"Nope\",1\n").arg(QString::fromUtf8(today))), qPrintable(csv));
        // Wide: a row per day, a column per license's peak and product's denials.
        const ClientRun wide = runClient({QStringLiteral("usage"), QStringLiteral("127.0.0.1:%1").arg(port),
                                          QStringLiteral("--from"), QDate::fromString(QString::fromUtf8(today), Qt::ISODate).addDays(-1).toString(Qt::ISODate),
                                          QStringLiteral("--to"), QString::fromUtf8(today), QStringLiteral("--wide")});
        QCOMPARE(wide.exitCode, 0);
        // Yesterday had no sessions, yet it gets a row of zeros: a day without use is shown, not
        // left out. Today's row has peaks of 2 for P-2 and 1 for W-1, and one denial for each
        // product.
        QCOMPARE(wide.output, QStringLiteral("day,\"P-2 peak\",\"W-1 peak\",\"Nope denials\",\"P denials\"\n"
                                             "%1,0,0,0,0\n%2,2,1,1,1\n")
                                  .arg(QDate::fromString(QString::fromUtf8(today), Qt::ISODate).addDays(-1).toString(Qt::ISODate),
                                       QString::fromUtf8(today)));
    }

    void badQueriesGetAClearAnswer_data()
    {
        // Each row is a query string and the exact message expected in the answer's "error" field.
        // Clients show this text to users, so a change of wording must be made here too.
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("error");
        QTest::newRow("no dates") << QByteArray() << "'from' must be a date YYYY-MM-DD";
        // Month 13 does not exist, while 'to' is a valid date, so the message has to be about
        // 'from'.
        QTest::newRow("not a date") << QByteArray("from=2026-13-01&to=2026-12-01") << "'from' must be a date YYYY-MM-DD";
        // One message covers both faults of a range, the wrong order and too many days, so this
        // row expects to read about the 800 days as well.
        QTest::newRow("reversed") << QByteArray("from=2026-12-02&to=2026-12-01")
                                  << "'from' must not be after 'to', and the range at most 800 days";
        QTest::newRow("unknown key") << QByteArray("from=2026-12-01&to=2026-12-01&x=1") << "unknown parameter 'x'";
        QTest::newRow("by what") << QByteArray("from=2026-12-01&to=2026-12-01&by=client") << "'by' must be user or host";
    }

    // The journal has to be on for these queries: without a database the same address answers 404
    // and the parameters would not be what is tested. No license is needed, as the query is
    // refused before any figures matter.
    void badQueriesGetAClearAnswer()
    {
        QFETCH(QByteArray, query);
        QFETCH(QString, error);
        Daemon daemon;
        QVERIFY(daemon.launch({}, "usageDatabase=" + daemon.path(QStringLiteral("u.db")).toUtf8() + "\n"));
        const ParsedResponse response = fetch(daemon.port(), "/usage.json?" + query);
        QVERIFY2(response.statusLine.contains(QLatin1String("400")), qPrintable(response.statusLine));
        QCOMPARE(QJsonDocument::fromJson(response.body).object().value("error").toString(), error);
    }

    // The query is a valid one, so the 404 can only come from the missing journal. The body must
    // name the setting that turns it on.
    void journalOffSaysHowToTurnItOn()
    {
        Daemon daemon;
        QVERIFY(daemon.launch());
        const ParsedResponse response = fetch(daemon.port(), "/usage.json?from=2026-12-01&to=2026-12-01");
        QVERIFY(response.statusLine.contains(QLatin1String("404")));
        QVERIFY(response.body.contains("set usageDatabase"));
    }

    // The journal's folder turned read-only under a daemon that does not
    // run as root: the file it has open is still written. A database that
    // another process holds locked: one log line, the events wait in memory,
    // and every one is written once the lock goes.
    void aJournalThatCannotBeWrittenCostsOneLogLine()
    {
        // Handing the directory to another user and starting the daemon as that user both need
        // root. A daemon running as root would prove nothing here, since root may write whatever
        // the permission bits say.
        if (::geteuid() != 0)
            QSKIP("running the daemon as another user needs root");
        Daemon daemon;
        const QString journalDir = daemon.path(QStringLiteral("journal"));
        QVERIFY(QDir().mkpath(journalDir));
        // The directory must belong to the user the daemon runs as, for SQLite creates the
        // database and its companion files in it.
        QCOMPARE(::chown(QFile::encodeName(journalDir).constData(), 65534, 65534), 0);
        const QString database = journalDir + QStringLiteral("/usage.db");
        daemon.writeConfig(0, false, QStringLiteral("127.0.0.1"), "usageDatabase=" + database.toUtf8() + "\n");
        daemon.writeLicenseFile(QStringLiteral("p.lic"), {licenseEntity("P-2", "P", "1", 2)});
        QVERIFY(daemon.startAsNobody());
        QVERIFY(daemon.waitForListening());
        const quint16 port = daemon.port();
        // Takes and returns one seat after another. Each client is destroyed at the end of its
        // pass, which closes the connection and ends the lease, so no two overlap and the
        // license's 2 seats always suffice. The pause spreads the events over several of the
        // journal's commits.
        const auto leaseSome = [port](int count) {
            for (int i = 0; i < count; ++i) {
                HttpClient client;
                QVERIFY(lease(client, port, "P", "1"));
                QTest::qWait(300);
            }
        };
        leaseSome(1);
        // COUNT(released_at) skips NULLs, so two equal numbers mean that each session has been
        // written and has also ended.
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(database, QStringLiteral("SELECT COUNT(*), COUNT(released_at) FROM sessions")),
                                  QStringList{"1|1"}, journalWaitMs);

        const auto writable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadOther | QFileDevice::ExeOther;
        // Without the write bit the daemon can create or remove no file in the directory, but the
        // permissions of the database itself are unchanged. The next two sessions must still be
        // written, which makes three.
        QVERIFY(QFile::setPermissions(journalDir, writable & ~QFileDevice::WriteOwner));
        leaseSome(2);
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(database, QStringLiteral("SELECT COUNT(*), COUNT(released_at) FROM sessions")),
                 QStringList{"3|3"}, journalWaitMs);
        // Write access comes back before the lock is taken, so whatever fails from here on fails
        // because of the lock alone.
        QVERIFY(QFile::setPermissions(journalDir, writable));

        QProcess locker;
        locker.start(QStringLiteral("sqlite3"), {database});
        QVERIFY(locker.waitForStarted());
        locker.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
        // The shell prints the word only after the statement before it has run, so seeing it
        // proves that the lock is held. Leasing any earlier could let some events through to the
        // file.
        QVERIFY(QTest::qWaitFor([&] { return locker.readAllStandardOutput().contains("locked"); }, 5000));
        // All five leases must be granted although nothing can be journaled: giving out seats does
        // not wait for the database. At 300 ms each they last 1.5 seconds, long enough for more
        // than one attempt to write.
        leaseSome(5);
        QVERIFY(daemon.waitForLog(QStringLiteral("Usage journal: cannot write to ") + database, 8000) >= 0);
        // Several attempts have failed by now, but only the first may be logged, or a long outage
        // would fill the log.
        QCOMPARE(daemon.log().count(QStringLiteral("Usage journal: cannot write")), 1);
        locker.write("ROLLBACK;\n.quit\n");
        QVERIFY(locker.waitForFinished(5000));
        QVERIFY(daemon.waitForLog(QStringLiteral("Usage journal: writing to ") + database + QStringLiteral(" again"),
                                  8000) >= 0);
        // 1 session from before, 2 under the read-only directory and 5 under the lock make 8. Each
        // has its end as well, so no event was lost while it waited in memory.
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(database, QStringLiteral("SELECT COUNT(*), COUNT(released_at) FROM sessions")),
                 QStringList{"8|8"}, journalWaitMs);
    }

    // On Unix a deleted file stays writable for a process that has it open. Writes would go on
    // succeeding while the rows went where nobody can read them, so the daemon has to look at the
    // path itself and not just wait for an error.
    void deletedJournalIsNoticedAndBegunAnew()
    {
        Daemon daemon;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        QVERIFY(daemon.launch({licenseEntity("P-2", "P", "1", 2)}, "usageDatabase=" + database.toUtf8() + "\n"));
        {
            // The inner block ends the client's life and with it the lease, so the query after it
            // can wait for a session that is complete.
            HttpClient first;
            QVERIFY(lease(first, daemon.port(), "P", "1"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(database, QStringLiteral("SELECT COUNT(*), COUNT(released_at) FROM sessions")),
                                  QStringList{"1|1"}, journalWaitMs);
        // The write-ahead log and the shared-memory file go together with the database, so nothing
        // of the old journal is left at the path for the new one to pick up.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(database + QLatin1String(suffix));
        {
            HttpClient second;
            QVERIFY(lease(second, daemon.port(), "P", "1"));
        }
        QVERIFY(daemon.waitForLog(QStringLiteral("Usage journal: %1 was deleted or replaced").arg(database), 5000) >= 0);
        // One session and not two: the new file holds only what came after the deletion. The first
        // session went with the old file and is not written again.
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(database, QStringLiteral("SELECT COUNT(*), COUNT(released_at) FROM sessions")),
                                  QStringList{"1|1"}, journalWaitMs);
        QCOMPARE(daemon.log().count(QStringLiteral("was deleted or replaced")), 1);
        // The new file must begin with a run whose note tells why earlier rows are missing, so
        // that a reader doesn't take the gap for a time without use.
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(database, QStringLiteral("SELECT COUNT(*), COUNT(note) FROM runs WHERE note LIKE '%deleted or replaced%'")),
                                  QStringList{"1|1"}, journalWaitMs);
        // The line break after the 1 belongs to the search: without it a count of 10 or more would
        // match too.
        QVERIFY(fetch(daemon.port(), "/metrics").body.contains("nivralic_usage_journal_files_replaced_total 1\n"));
    }

    // Here the lock is there before the daemon's first attempt, so the journal isn't even open.
    // The daemon must start and grant leases all the same, keep the events, and write them once it
    // can open the file.
    void journalLockedAtStartOpensLater()
    {
        Daemon daemon;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        QProcess locker;
        locker.start(QStringLiteral("sqlite3"), {database});
        QVERIFY(locker.waitForStarted());
        // The exclusive transaction keeps other connections from reading as well as writing, so
        // the daemon cannot even look at the schema. The table is only there to make a real write;
        // the ROLLBACK later takes it away and leaves the daemon a database without tables.
        locker.write("PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\nCREATE TABLE held(x);\nSELECT 'locked';\n");
        QVERIFY(QTest::qWaitFor([&] { return locker.readAllStandardOutput().contains("locked"); }, 5000));

        QVERIFY(daemon.launch({licenseEntity("P-2", "P", "1", 2)}, "usageDatabase=" + database.toUtf8() + "\n"));
        QVERIFY(daemon.waitForLog(QStringLiteral("Usage journal: cannot open %1").arg(database), 5000) >= 0);
        {
            HttpClient client;
            QVERIFY(lease(client, daemon.port(), "P", "1"));
        }
        // In exclusive locking mode the end of a transaction need not release the lock on the
        // file. Quitting the shell closes the connection, and that does.
        locker.write("ROLLBACK;\n.quit\n");
        QVERIFY(locker.waitForFinished(5000));
        QVERIFY2(daemon.waitForLog(QStringLiteral("Usage journal: writing to %1 again").arg(database), 10000) >= 0,
                 qPrintable(daemon.log()));
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(database, QStringLiteral("SELECT COUNT(*), COUNT(released_at) FROM sessions")), QStringList{"1|1"}, journalWaitMs);
    }

    // A seat taken and handed back within one millisecond was held beside
    // the seat already out: the peaks, per license and per host, count both.
    void aSeatHeldForAnInstantCountsInThePeaks()
    {
        Daemon daemon;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const qint64 midnight = QDateTime(now.date(), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        // Halfway between midnight and now lies in today and in the past at any time of day: at
        // 10:00 UTC it is 05:00. A fixed hour could lie in the future.
        const qint64 at = (midnight + now.toMSecsSinceEpoch()) / 2;
        // The first seat is out from T to T + 10 ms, the second is taken and returned at T + 5 ms.
        // The first schema has no columns for user and host, so after the upgrade both sessions
        // have no name and fall into one entry of the breakdown.
        QCOMPARE(sqlite(database, firstSchema + QStringLiteral(
            "INSERT INTO runs VALUES(1, %1, %2, %2, 'stopped');"
            "INSERT INTO sessions(run_id, lease, license_id, product, version, client, granted_at, released_at,"
            " release_cause) VALUES(1, 1, 'L', 'P', '1', 'a', %1, %1 + 10, 'closed'),"
            " (1, 2, 'L', 'P', '1', 'b', %1 + 5, %1 + 5, 'closed');"
            "SELECT COUNT(*) FROM sessions;").arg(at).arg(at + 10)),
                 QStringList{"2"});
        QVERIFY(daemon.launch({}, "usageDatabase=" + database.toUtf8() + "\n"));
        const QByteArray today = now.date().toString(Qt::ISODate).toUtf8();
        const QJsonObject report = usageReport(daemon.port(), "from=" + today + "&to=" + today + "&by=host");
        const QJsonObject license = report.value("licenses").toArray().first().toObject();
        // Grants and releases at the same millisecond must be counted grant first. The other way
        // round, the second seat would be gone before it was added, and the peak would be 1.
        QCOMPARE(license.value("peakPerDay").toArray().first().toObject().value("peak").toInt(), 2);
        QCOMPARE(report.value("breakdown").toArray().first().toObject().value("peak").toInt(), 2);
    }

    // How many seats a license needs, from a scripted journal of 5 seats of
    // P, burst at T (%1): sessions of 30 s, and denials and waits given as
    // rows; the what-if replays them against 5 and 7 seats.
    void whatIfReplaysTheJournalsDemand_data()
    {
        // The columns of counts are lists in a fixed order, given beside each; the test builds its
        // lists from the answer in the same order.
        QTest::addColumn<QString>("rows");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QList<int>>("atFive");  // served at once, denied, waited
        QTest::addColumn<QList<int>>("atSeven");
        QTest::addColumn<int>("longestWaitMsAtFive");
        QTest::addColumn<QList<int>>("seatsFor"); // 95 %, 99 %
        QTest::addColumn<QList<int>>("deniedDemand"); // denials, waits, distinct users denied
        // Five sessions start 1 ms apart and last 30 s each, so all 5 seats are out from T + 4 to
        // T + 30000. That is the 29,996 ms at full which the test expects for each row of data.
        const QString fiveHeld = QStringLiteral(
            "INSERT INTO sessions(run_id, lease, license_id, product, version, client, granted_at, released_at,"
            " release_cause, user) VALUES(1, 1, 'L', 'P', '1', 'a', %1, %1 + 30000, 'closed', 'u1'),"
            " (1, 2, 'L', 'P', '1', 'a', %1 + 1, %1 + 30001, 'closed', 'u2'),"
            " (1, 3, 'L', 'P', '1', 'a', %1 + 2, %1 + 30002, 'closed', 'u3'),"
            " (1, 4, 'L', 'P', '1', 'a', %1 + 3, %1 + 30003, 'closed', 'u4'),"
            " (1, 5, 'L', 'P', '1', 'a', %1 + 4, %1 + 30004, 'closed', 'u5');");
        // Five sessions and two denials make 7 requests. The denial for version 2 is left out,
        // since the license is for version 1, and so is held_off, which wasn't for want of seats.
        // Six seats would serve 6 of 7 at once, about 86 %, so both 95 % and 99 % need 7.
        QTest::newRow("a burst of 7 against 5 seats")
            << fiveHeld + QStringLiteral("INSERT INTO denials(at, product, version, reason, client, user) VALUES"
                                         "(%1 + 5, 'P', '1', 'all_taken', 'b', 'u6'), (%1 + 6, 'P', '1.2', 'all_taken', 'b', 'u7'),"
                                         "(%1 + 7, 'P', '2', 'all_taken', 'b', 'other version'),"
                                         "(%1 + 8, 'P', '1', 'held_off', 'b', 'not for want of seats');")
            << 7 << QList<int>{5, 2, 0} << QList<int>{7, 0, 0} << 0 << QList<int>{7, 7} << QList<int>{2, 0, 2};
        // The wait and the session that followed it are one request, so there are 6. It counts
        // from T + 10, and the first seat comes back at T + 30000, hence a wait of 29,990 ms. Five
        // seats serve 5 of 6 at once, about 83 %, so 6 are needed.
        QTest::newRow("a waiter counts from when it came into the line")
            << fiveHeld + QStringLiteral("INSERT INTO waits(run_id, waiter, product, version, client, user, host, queued_at,"
                                         " left_at, outcome) VALUES(1, 9, 'P', '1', 'c', 'u6', 'h6', %1 + 10, %1 + 30000, 'granted');"
                                         "INSERT INTO sessions(run_id, lease, license_id, product, version, client, granted_at,"
                                         " released_at, release_cause, user, host)"
                                         " VALUES(1, 6, 'L', 'P', '1', 'c', %1 + 30001, %1 + 60001, 'closed', 'u6', 'h6');")
            << 6 << QList<int>{5, 0, 1} << QList<int>{6, 0, 0} << 29990 << QList<int>{6, 6} << QList<int>{0, 1, 0};
        // The wait and the denial 1 ms after its end are one request, counted from T + 10. In the
        // replay it stays in line until a seat is free at T + 30000, although the real client was
        // turned away after about 20 s. So it counts as waited, not as denied.
        QTest::newRow("a wait denied at its end is one request")
            << fiveHeld + QStringLiteral("INSERT INTO waits(run_id, waiter, product, version, client, user, host, queued_at,"
                                         " left_at, outcome) VALUES(1, 9, 'P', '1', 'c', 'u6', 'h6', %1 + 10, %1 + 20000, 'denied');"
                                         "INSERT INTO denials(at, product, version, reason, client, user, host)"
                                         " VALUES(%1 + 20001, 'P', '1', 'all_taken', 'c', 'u6', 'h6');")
            << 6 << QList<int>{5, 0, 1} << QList<int>{6, 0, 0} << 29990 << QList<int>{6, 6} << QList<int>{1, 1, 1};
    }

    // The daemon is started and stopped once before the rows go in: that creates the tables in
    // their current form, with the waits and the user columns, and leaves run 1, to which the rows
    // refer.
    void whatIfReplaysTheJournalsDemand()
    {
        QFETCH(QString, rows);
        Daemon daemon;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        QVERIFY(daemon.launch({licenseEntity("L", "P", "1", 5)}, "usageDatabase=" + database.toUtf8() + "\n"));
        daemon.sendSignal(SIGTERM);
        // Waiting for the exit makes sure the daemon no longer has the database open when the
        // shell writes to it.
        QCOMPARE(daemon.waitForExit(), 0);
        const int beforeRestart = daemon.log().size();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const qint64 midnight = QDateTime(now.date(), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        const qint64 burst = (midnight + now.toMSecsSinceEpoch()) / 2;
        // The inserts print nothing, so the one line of output is the count at the end.
        QCOMPARE(sqlite(database, rows.arg(burst) + QStringLiteral("SELECT COUNT(*) FROM sessions;")).size(), 1);
        QVERIFY(daemon.start());
        QVERIFY(daemon.waitForLog(QStringLiteral("Listening on"), 10000, beforeRestart) >= 0);
        QVERIFY(daemon.waitForListening());

        const QByteArray today = now.date().toString(Qt::ISODate).toUtf8();
        const QJsonObject license =
            usageReport(daemon.port(), "from=" + today + "&to=" + today).value("licenses").toArray().first().toObject();
        const QJsonObject peak = license.value("peak").toObject();
        QCOMPARE(peak.value("seats").toInt(), 5);
        QCOMPARE(peak.value("at").toString(),
                 QDateTime::fromMSecsSinceEpoch(burst, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")));
        // From the fifth grant at T + 4 to the first release at T + 30000. The sixth session of
        // the waiter's row starts just as the second one ends, so it doesn't fill the license
        // again.
        QVERIFY(qAbs(license.value("hoursAtFull").toDouble() - 29996 / 3600000.0) < 1e-9);
        const QJsonObject denied = license.value("deniedDemand").toObject();
        QFETCH(QList<int>, deniedDemand);
        QCOMPARE((QList<int>{denied.value("denials").toInt(), denied.value("waits").toInt(),
                             denied.value("distinctUsersDenied").toInt()}),
                 deniedDemand);

        const QJsonObject whatIf = license.value("whatIf").toObject();
        QTEST(whatIf.value("requests").toInt(), "requests");
        // Requests that were denied have no length of their own, so the replay needs an assumed
        // one. All the scripted sessions last 30 s, and so must the assumption.
        QCOMPARE(whatIf.value("assumedHoldSeconds").toDouble(), 30.0);
        QFETCH(QList<int>, seatsFor);
        QCOMPARE((QList<int>{whatIf.value("seatsFor95").toInt(), whatIf.value("seatsFor99").toInt()}), seatsFor);
        QVERIFY2(whatIf.value("advice").toString().endsWith(QStringLiteral("; 5 seats owned.")),
                 qPrintable(whatIf.value("advice").toString()));
        // Keyed by the number of seats, so the checks don't depend on the order of the list. A
        // number that is missing gives an empty object, whose counts are all 0.
        std::map<int, QJsonObject> outcomes;
        for (const QJsonValue &outcome : whatIf.value("outcomes").toArray())
            outcomes[outcome.toObject().value("seats").toInt()] = outcome.toObject();
        QCOMPARE(outcomes.size(), size_t(5)); // 3 to 7
        const auto counts = [](const QJsonObject &outcome) {
            return QList<int>{outcome.value("servedAtOnce").toInt(), outcome.value("denied").toInt(),
                              outcome.value("waited").toInt()};
        };
        QTEST(counts(outcomes[5]), "atFive");
        QTEST(counts(outcomes[7]), "atSeven");
        // Rounded to whole milliseconds, so that an exact comparison doesn't fail on the last
        // digits of a fraction.
        QTEST(qRound(outcomes[5].value("longestWaitSeconds").toDouble() * 1000), "longestWaitMsAtFive");

        const ClientRun text = runClient({QStringLiteral("usage"), QStringLiteral("127.0.0.1:%1").arg(daemon.port()),
                                          QStringLiteral("--from"), QString::fromUtf8(today), QStringLiteral("--to"),
                                          QString::fromUtf8(today), QStringLiteral("--what-if")});
        QCOMPARE(text.exitCode, 0);
        const QList<int> atFive = counts(outcomes[5]);
        // The printed text must carry the same figures as the JSON: the peak with its time, the
        // row for 5 seats and the advice word for word. The patterns begin with a line break so
        // that they match only at the start of a line.
        QVERIFY2(text.output.contains(QStringLiteral("\nL: peak 5 seats at ") + peak.value("at").toString())
                     && QRegularExpression(QStringLiteral("\n  5 +%1 +%2 +%3 ").arg(atFive[0]).arg(atFive[1]).arg(atFive[2]))
                            .match(text.output)
                            .hasMatch()
                     && text.output.contains("  " + whatIf.value("advice").toString() + "\n"),
                 qPrintable(text.output));
    }

    // A cluster report puts the members' rows together in a file beside the
    // journal; one that a crashed run left is removed at the next start.
    void aReportFileLeftByACrashIsRemoved()
    {
        Daemon daemon;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        // Both names share the beginning of a report file's name, but only the one that goes on
        // with numbers is to be removed. The other proves that the cleanup looks at the whole name
        // and spares a user's file.
        writeFile(database + QStringLiteral(".report-1-7"), "left by a crash");
        writeFile(database + QStringLiteral(".report-notes"), "not ours");
        QVERIFY(daemon.launch({}, "usageDatabase=" + database.toUtf8() + "\n"));
        QVERIFY(daemon.waitForLog(QStringLiteral("Usage journal: removed 1 report files a stopped run left beside it"), 5000) >= 0);
        QVERIFY(!QFile::exists(database + QStringLiteral(".report-1-7")));
        QVERIFY(QFile::exists(database + QStringLiteral(".report-notes")));
    }

    // A journal of the first schema with 100,000 sessions over 800 days:
    // the daemon upgrades it in place, and three 800-day reports at once
    // each give the whole answer while the daemon's memory stays bounded
    // (the sessions are summed in SQL and the answer is sent license by
    // license, not built whole in memory).
    void largeJournalReportsInBoundedMemory()
    {
        Daemon daemon;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const qint64 first = now - 800 * 86400000LL;
        // Sessions start 11.5 minutes apart, so 100,000 of them cover about 798.6 of the 800 days.
        // Each lasts between 1 minute and just over 8 hours, so even the last has ended before
        // now. Since 7 and 250 have no common divisor, the addresses come to 1,750 different ones.
        const QStringList made = sqlite(database, firstSchema + QStringLiteral(
            "INSERT INTO runs VALUES(1, %1, %2, %2, 'stopped');"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)"
            " INSERT INTO sessions(run_id, lease, license_id, product, version, client, granted_at, released_at,"
            " release_cause) SELECT 1, i, 'LIC-' || (i % 10), 'P', '1', '10.0.' || (i % 7) || '.' || (i % 250),"
            " %1 + i * 690000, %1 + i * 690000 + 60000 + (i * 7919) % 28800000,"
            " 'closed' FROM n;"
            "SELECT COUNT(*) FROM sessions;").arg(first).arg(now));
        QCOMPARE(made, QStringList{"100000"});
        // Rows here are up to 800 days old, so they have to be kept for longer than that, or the
        // journal could clear away what the reports are to count.
        QVERIFY(daemon.launch({}, "usageDatabase=" + database.toUtf8() + "\nusageRetentionDays=1000\n"));
        QCOMPARE(sqlite(database, QStringLiteral("PRAGMA user_version")), QStringList{QString::number(LicenseServer::UsageJournal::schemaVersion)});
        // The first schema has no such index, so finding it shows that the upgrade changed the
        // tables' indexes and not just the version number.
        QVERIFY(sqlite(database, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index'"))
                    .contains(QStringLiteral("sessions_by_license")));

        const qint64 before = daemon.statusValue(QStringLiteral("VmRSS"));
        // The range starts on the day after the first session's, which makes exactly 800 days with
        // today included, the most that a query may ask for.
        const QByteArray request = httpRequest("GET", "/usage.json?from=" + QDateTime::fromMSecsSinceEpoch(first, Qt::UTC).date().addDays(1).toString(Qt::ISODate).toUtf8()
                                                          + "&to=" + QDateTime::fromMSecsSinceEpoch(now, Qt::UTC).date().toString(Qt::ISODate).toUtf8());
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        // Made at its full size at once: the handlers below keep references to the elements, and a
        // vector that grew would move them.
        std::vector<QByteArray> answers(3);
        for (size_t i = 0; i < answers.size(); ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = sockets.back().get();
            connect(socket, &QTcpSocket::readyRead, this, [socket, &answer = answers[i]] { answer += socket->readAll(); });
            socket->connectToHost(QHostAddress::LocalHost, daemon.port());
            // The socket isn't connected yet. It keeps the request and sends it once it is, so all
            // three go out as soon as the event loop runs and the reports overlap.
            socket->write(request);
        }
        QVERIFY(QTest::qWaitFor([&] {
            // The end of an answer is taken from the daemon closing the connection, so nothing
            // here has to read a length.
            return std::all_of(sockets.begin(), sockets.end(),
                               [](const auto &socket) { return socket->state() == QAbstractSocket::UnconnectedState; });
        }, 120000));
        // VmHWM is the highest resident size since the process started, so it catches a peak that
        // passed while the test was only waiting.
        const qint64 peak = daemon.statusValue(QStringLiteral("VmHWM"));
        // Two run at once; the third waits for one of them. Under a sanitizer
        // a report may take longer than that wait: the third is then told so.
        QByteArrayList bodies;
        for (const QByteArray &answer : answers) {
            const QByteArray body = answer.mid(LicenseServer::headLength(answer.constData(), answer.size()));
#ifdef NIVRA_SANITIZED
            if (answer.startsWith("HTTP/1.1 503 ")) {
                QVERIFY(body.contains("Too many usage reports are being made at once"));
                continue;
            }
#endif
            QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.left(300).constData());
            const QJsonObject report = QJsonDocument::fromJson(body).object();
            QCOMPARE(report.value("licenses").toArray().size(), 10);
            QCOMPARE(report.value("distinctClients").toInt(), 7 * 250);
            // Days without a session are listed too, so the array has one entry for each of the
            // 800 days.
            QCOMPARE(report.value("licenses").toArray().at(3).toObject().value("peakPerDay").toArray().size(), 800);
            bodies << body;
        }
        QVERIFY(bodies.size() >= 2);
        // No session is added in the meantime, so reports made side by side must agree to the
        // byte. A difference would mean that they disturb each other.
        QCOMPARE(bodies.at(1), bodies.at(0));
#ifndef NIVRA_SANITIZED
        qInfo() << "Three 800-day reports at once on 100,000 sessions: daemon at" << before / 1024 << "MiB before, peak"
                << peak / 1024 << "MiB";
        // The values are in KiB, so the limit is 64 MiB for all three reports together. It is
        // checked only without a sanitizer, whose own use of memory would hide the daemon's.
        QVERIFY2(peak - before < 64 * 1024, qPrintable(QString::number(peak - before)));
#else
        Q_UNUSED(before)
        Q_UNUSED(peak)
#endif

        // Every session of the range, one row each, streamed in bounded memory.
        const QDate from = QDateTime::fromMSecsSinceEpoch(first, Qt::UTC).date().addDays(1);
        const QDate to = QDateTime::fromMSecsSinceEpoch(now, Qt::UTC).date();
        const qint64 start = QDateTime(from, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        // The end is midnight after the last day, so that the whole of that day belongs to the
        // range.
        const qint64 end = QDateTime(to.addDays(1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        // A session belongs to the range if any part of it lies inside. One granted the evening
        // before the first day and returned after midnight counts as well.
        const QString expected = sqlite(database, QStringLiteral("SELECT COUNT(*) FROM sessions WHERE granted_at < %1"
                                                                 " AND released_at > %2").arg(end).arg(start)).value(0);
        QProcess exporter;
        exporter.start(QStringLiteral(NIVRALIC_CLIENT_PATH),
                       {QStringLiteral("usage"), QStringLiteral("127.0.0.1:%1").arg(daemon.port()), QStringLiteral("--sessions"),
                        QStringLiteral("--from"), from.toString(Qt::ISODate), QStringLiteral("--to"), to.toString(Qt::ISODate)});
        QVERIFY(exporter.waitForFinished(60000));
        QCOMPARE(exporter.exitCode(), 0);
        const QByteArray csv = exporter.readAllStandardOutput();
        // Each session is one line, and the header is taken off. The scripted names contain no
        // line breaks, so counting them counts the rows.
        QCOMPARE(QString::number(csv.count('\n') - 1), expected);
        QVERIFY(csv.startsWith(LicenseServer::SessionsExport::header));
#ifndef NIVRA_SANITIZED
        const qint64 exportPeak = daemon.statusValue(QStringLiteral("VmHWM"));
        qInfo() << "Sessions export of" << expected << "sessions:" << csv.size() / 1024 << "KiB, daemon peak"
                << exportPeak / 1024 << "MiB";
        // The high-water mark never falls, so this limit holds for the reports and the export
        // together, measured from the same starting point.
        QVERIFY2(exportPeak - before < 64 * 1024, qPrintable(QString::number(exportPeak - before)));
#endif
    }

    // One row per session: who, from where, of what, when, for how long and
    // how it ended; a name that would start a spreadsheet formula is not one.
    void sessionsExportListsEverySession()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("P-9", "P", "1", 9)},
                              "usageDatabase=" + daemon.path(QStringLiteral("usage.db")).toUtf8() + "\n"));
        HttpClient ana, formula;
        QVERIFY(leaseAs(ana, daemon.port(), "P", "1", "ana", "ws-1"));
        // Keeps the seat for a known least time, so that the exported duration can be checked
        // against 0.3 seconds below.
        QTest::qWait(300);
        ana.close();
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'P-9'"), 5000) >= 0);
        // The name begins with an equals sign, which a spreadsheet would take for a formula, and
        // contains quotes, so it tests both kinds of escaping at once. Its lease stays open to
        // show how a session still held is exported.
        QVERIFY(leaseAs(formula, daemon.port(), "P", "1", "=HYPERLINK(\"x\")", "ws-2"));
        QVERIFY(journalCaughtUp(daemon.port()));

        const ClientRun run = runClient({QStringLiteral("usage"), QStringLiteral("127.0.0.1:%1").arg(daemon.port()),
                                         QStringLiteral("--sessions")});
        QCOMPARE(run.exitCode, 0);
        const QStringList lines = run.output.split(QStringLiteral("\r\n"));
        QCOMPARE(lines.size(), 4); // the header, two sessions, and the end of the last line
        QCOMPARE(lines[0], QStringLiteral("user,host,address,license,product,version,node,start,end,seconds,ended"));
        const QString time = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
        // The empty pair of quotes is the node column, which has no value here. Start and end are
        // both given, as this session is over.
        const QRegularExpression closed(QStringLiteral("^\"ana\",\"ws-1\",\"127\\.0\\.0\\.1\",\"P-9\",\"P\",\"1\",\"\",%1,%1,"
                                                       "(\\d+\\.\\d{3}),\"closed\"$").arg(time));
        const QRegularExpressionMatch first = closed.match(lines[1]);
        QVERIFY2(first.hasMatch(), qPrintable(lines[1]));
        QVERIFY(first.captured(1).toDouble() >= 0.3 && first.captured(1).toDouble() < 5);
        // An apostrophe goes before the equals sign so that the cell is read as text, and each
        // quote inside the name is doubled, as CSV asks. A session still held has no end, but its
        // seconds so far are given.
        const QRegularExpression held(QStringLiteral("^\"'=HYPERLINK\\(\"\"x\"\"\\)\",\"ws-2\",\"127\\.0\\.0\\.1\",\"P-9\","
                                                     "\"P\",\"1\",\"\",%1,,\\d+\\.\\d{3},\"held\"$").arg(time));
        QVERIFY2(held.match(lines[2]).hasMatch(), qPrintable(lines[2]));
        QCOMPARE(lines[3], QString());

        // Outside the range there is nothing; a bad range is the report's error.
        const ClientRun none = runClient({QStringLiteral("usage"), QStringLiteral("127.0.0.1:%1").arg(daemon.port()),
                                          QStringLiteral("--sessions"), QStringLiteral("--from"), QStringLiteral("2020-01-01"),
                                          QStringLiteral("--to"), QStringLiteral("2020-01-02")});
        // A range without sessions still gives the header and succeeds, so a program reading the
        // export needs no special case for it.
        QCOMPARE(none.output, QStringLiteral("user,host,address,license,product,version,node,start,end,seconds,ended\r\n"));
        // The daemon's own message has to reach the user through the client, with exit code 1 and
        // no CSV header before it.
        const ClientRun bad = runClient({QStringLiteral("usage"), QStringLiteral("127.0.0.1:%1").arg(daemon.port()),
                                         QStringLiteral("--sessions"), QStringLiteral("--from"), QStringLiteral("2020-13-01")});
        QCOMPARE(bad.exitCode, 1);
        QCOMPARE(bad.output, QStringLiteral("nivralic-client: 'from' must be a date YYYY-MM-DD\n"));
    }
};

// The tests need an event loop for sockets and processes but no windows, so they run on a machine
// without a display.
QTEST_GUILESS_MAIN(TestUsage)
#include "tst_usage.moc"
