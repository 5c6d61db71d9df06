// The admin API against the real daemon: the address, then the token, then
// the path; removing leases (with a hold-off) and draining through the client
// tool; nothing changes on any refusal, and every refusal and action is logged.
#include "ClientTool.h"
#include "Daemon.h"
#include "HttpClient.h"
#include "MetricsText.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {

// Belongs to the operator "ops" in the daemon's token file. One row of refusals_data() sends just
// its beginning.
const QByteArray goodToken = "s3cret-token-for-tests";

// One admin request from the given source address; the answer's status.
int adminStatus(quint16 port, const QByteArray &method, const QByteArray &path, const QByteArray &authorization,
                const QString &source = QStringLiteral("127.0.0.1"), const QByteArray &body = "{}")
{
    // Written on a bare socket so a test can choose the source address and send a header value as
    // raw bytes, a NUL included.
    QTcpSocket socket;
    socket.bind(QHostAddress(source));
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return -1;
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    // An empty value leaves the header out altogether, which is the "no token" case, not an empty
    // token.
    if (!authorization.isEmpty())
        request += "Authorization: " + authorization + "\r\n";
    socket.write(request + "\r\n" + body);
    QByteArray answer;
    // Collects until the daemon closes the connection or five seconds pass in silence.
    while (socket.waitForReadyRead(5000))
        answer += socket.readAll();
    answer += socket.readAll();
    // In "HTTP/1.1 401 ..." the status is the three characters from index 9. No answer at all
    // gives 0, and a failed connection gave -1 above, so neither can pass for a real status.
    return answer.mid(9, 3).toInt();
}

// Sends a heartbeat on the connection that took the lease. No readable answer, or one that does
// not mention the heartbeat, counts as the lease being lost.
bool stillHolds(HttpClient &holder)
{
    holder.send(httpRequest("POST", "/licenses/heartbeat", R"({"heartbeat": true})"));
    ParsedResponse response;
    return holder.readResponse(response) && response.body.contains("heartbeat");
}

} // namespace

class TestAdmin : public QObject {
    Q_OBJECT

private:
    // Shared by most of the tests, which run in the order they are declared. Leases, counters, log
    // and audit trail carry over from one to the next, so a test that changes the daemon's state
    // has to put it back.
    std::unique_ptr<Daemon> m_daemon;
    QString m_tokenFile;
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_daemon->port()); }

private slots:
    void initTestCase()
    {
        m_daemon = std::make_unique<Daemon>();
        const QString tokens = m_daemon->path(QStringLiteral("admin.tokens"));
        // Two operators and a comment line, so the file has more in it than the single token the
        // tests use.
        writeFile(tokens, "# operators\nops:" + goodToken + "\nother:another-token\n");
        // Needed for the start: badTokenFilesStopTheStart() shows the daemon refusing a token file
        // that others may read.
        QVERIFY(QFile::setPermissions(tokens, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        m_tokenFile = m_daemon->path(QStringLiteral("token"));
        writeFile(m_tokenFile, goodToken + "\n");
        // Seats enough that a row never waits for the release of the last one's.
        QVERIFY(m_daemon->launch({licenseEntity("L-1", "P", "1", 50)},
                                 "adminTokenFile=" + tokens.toUtf8() + "\nadminAllow=127.0.0.1\nusageDatabase="
                                     + m_daemon->path(QStringLiteral("usage.db")).toUtf8() + "\n"));
    }

    void cleanupTestCase() { m_daemon.reset(); }

    // The daemon does not start on a token file it cannot trust or read.
    void badTokenFilesStopTheStart_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("othersMayRead");
        QTest::addColumn<QString>("error");
        // Its content is valid, so the permissions alone must cause the refusal.
        QTest::newRow("others may read") << QByteArray("ops:" + goodToken + "\n") << true
                                         << "may be read by others (mode 0644); allow its owner only: chmod 600";
        QTest::newRow("no colon") << QByteArray("ops " + goodToken + "\n") << false << "line 1: not name:token";
        QTest::newRow("empty token") << QByteArray("# c\nops:\n") << false << "line 2: not name:token";
        QTest::newRow("only comments") << QByteArray("# none yet\n") << false << "holds no token";
    }

    void badTokenFilesStopTheStart()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, othersMayRead);
        QFETCH(QString, error);
        Daemon daemon;
        const QString tokens = daemon.path(QStringLiteral("admin.tokens"));
        writeFile(tokens, content);
        // Owner read and write is 0600; with read for group and others it becomes the 0644 that
        // the first row's message quotes.
        QFile::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        if (othersMayRead)
            mode |= QFileDevice::ReadGroup | QFileDevice::ReadOther;
        QVERIFY(QFile::setPermissions(tokens, mode));
        daemon.writeConfig(0, false, QStringLiteral("127.0.0.1"), "adminTokenFile=" + tokens.toUtf8() + "\n");
        QString output;
        // Runs the daemon to its end and expects exit code 1, so a daemon that started anyway
        // would not pass.
        QCOMPARE(runDaemon({QStringLiteral("-c"), daemon.iniPath()}, output), 1);
        QVERIFY2(output.contains(error), qPrintable(output));
        // The refusal has to come before the daemon listens, or clients could have reached it for
        // a moment.
        QVERIFY(!output.contains(QStringLiteral("Listening")));
    }

    // Address first, then token, then path: a refused request learns nothing
    // of the paths, changes nothing, and is logged with the peer.
    void refusals_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        const QByteArray bearer = "Bearer " + goodToken;
        QTest::newRow("no token") << "127.0.0.1" << QByteArray() << QByteArray("/admin/drain") << 401;
        QTest::newRow("wrong token") << "127.0.0.1" << QByteArray("Bearer guess") << QByteArray("/admin/drain") << 401;
        // A comparison that stopped at the shorter text would let this one in.
        QTest::newRow("token's prefix") << "127.0.0.1" << QByteArray("Bearer s3cret") << QByteArray("/admin/drain") << 401;
        QTest::newRow("basic, not bearer") << "127.0.0.1" << QByteArray("Basic b3BzOnMzY3JldA==") << QByteArray("/admin/drain") << 401;
        // 401 and not 404: without a token the caller must not learn which paths exist.
        QTest::newRow("unknown path, no token") << "127.0.0.1" << QByteArray() << QByteArray("/admin/secrets") << 401;
        // The token is right, so only the address can be the cause, and it has to win over the
        // token.
        QTest::newRow("other address, right token") << "127.0.0.2" << bearer << QByteArray("/admin/drain") << 403;
        // The one row that passes both checks, and so the one that may hear that the path is
        // unknown.
        QTest::newRow("unknown path, right token") << "127.0.0.1" << bearer << QByteArray("/admin/secrets") << 404;
    }

    void refusals()
    {
        QFETCH(QString, source);
        QFETCH(QByteArray, authorization);
        QFETCH(QByteArray, path);
        HttpClient holder;
        // A lease taken before the request, to show afterwards that the refusal did not touch it.
        QVERIFY(leaseAs(holder, m_daemon->port(), "P", "1", "ana", "ws-1"));
        // The log is shared with earlier rows, so the searches below start from here and cannot
        // match an older line.
        const int logStart = m_daemon->log().size();
        QTEST(adminStatus(m_daemon->port(), "POST", path, authorization, source), "status");
        QVERIFY(stillHolds(holder));
        HttpClient newcomer;
        // Had the drain gone through in spite of the status, this new lease would be refused.
        QVERIFY(lease(newcomer, m_daemon->port(), "P", "1")); // not drained
        QFETCH(int, status);
        // The refusal line is looked for with 401 and 403. For the first row it reads ": request
        // refused with 401 /admin/drain: refused".
        if (status != 404)
            QVERIFY(m_daemon->waitForLog(QStringLiteral("Admin %1:").arg(source), 5000, logStart) >= 0);
        if (status != 404)
            QVERIFY(m_daemon->log().mid(logStart).contains(
                QStringLiteral(": request refused with %1 %2: refused\n").arg(status).arg(QString::fromUtf8(path))));
    }

    // Through the client tool: one user's lease ends as admin_removed, the
    // same user and host are held off, and someone else gets the seat.
    void removeWithHoldOff()
    {
        HttpClient ana, bo;
        QVERIFY(leaseAs(ana, m_daemon->port(), "P", "1", "ana", "ws-1"));
        QVERIFY(leaseAs(bo, m_daemon->port(), "P", "1", "bo", "ws-2"));
        // Other tests on the same daemon remove leases too, so the counter is compared with its
        // value before and not with 1.
        const double removedBefore = sampleValue(metricsOf(m_daemon->port()), "nivralic_releases_total{cause=\"admin_removed\"}");
        const ClientRun run = runClient({"remove", address(), "--user", "ana", "--hold-off", "30", "--token-file", m_tokenFile});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.output.startsWith(QStringLiteral("1 lease removed\nLEASE")), qPrintable(run.output));
        // The spaces are the table's column padding, so this checks the layout of the row along
        // with its values.
        QVERIFY2(run.output.contains(QStringLiteral("L-1      127.0.0.1  ana   ws-1")), qPrintable(run.output));
        QVERIFY(ana.waitForClose());
        // bo holds the same product and version; the selector must have picked by user and nothing
        // wider.
        QVERIFY(stillHolds(bo));
        QVERIFY(m_daemon->waitForLog(QStringLiteral("Admin ops from 127.0.0.1:")) >= 0);
        QVERIFY(m_daemon->log().contains(QStringLiteral(": remove user ana, hold-off 30 s: 1 lease removed")));
        // The metrics may lag behind the removal, so the value is asked for again until it matches
        // or the macro gives up.
        QTRY_COMPARE(sampleValue(metricsOf(m_daemon->port()), "nivralic_releases_total{cause=\"admin_removed\"}"),
                     removedBefore + 1);

        HttpClient again;
        // Same user and same host within the 30 seconds. Seats are plentiful, so the hold-off is
        // what refuses.
        QVERIFY(!leaseAs(again, m_daemon->port(), "P", "1", "ana", "ws-1"));
        HttpClient denied;
        ParsedResponse response;
        QVERIFY(denied.connectTo(m_daemon->port()));
        // Built by hand because leaseAs() tells only whether it worked, and here the text of the
        // refusal matters.
        QJsonObject body = QJsonDocument::fromJson(acquireBody("P", "1")).object();
        body.insert("user", "ana");
        body.insert("host", "ws-1");
        denied.send(httpRequest("POST", "/licenses/acquire", QJsonDocument(body).toJson()));
        QVERIFY(denied.readResponse(response));
        QVERIFY2(response.body.contains("An administrator took your seat of P of version 1 back; ask again in"),
                 response.body.constData());
        HttpClient other;
        // Another user on another host is served while the hold-off for ana is still running.
        QVERIFY(leaseAs(other, m_daemon->port(), "P", "1", "cy", "ws-3"));

        // A lease ID that matches nothing is not an error: the tool exits with 0 and reports 0
        // leases.
        const ClientRun byLease = runClient({"remove", address(), "--lease", "000000000000", "--token-file", m_tokenFile});
        QCOMPARE(byLease.exitCode, 0);
        QCOMPARE(byLease.output, QStringLiteral("0 leases removed\n"));
        // A user and a host together are refused by the tool, so nobody has to guess whether they
        // mean "both" or "either".
        const ClientRun twoSelectors = runClient({"remove", address(), "--user", "a", "--host", "b", "--token-file", m_tokenFile});
        QCOMPARE(twoSelectors.exitCode, 1);
    }

    // A client of protocol 2 hears why its seat went back before the close.
    void removalIsToldToProtocolTwo()
    {
        HttpClient holder;
        QVERIFY(holder.connectTo(m_daemon->port()));
        QJsonObject body = QJsonDocument::fromJson(acquireBody("P", "1")).object();
        // Added to the usual request body. The answer then has to carry a lease ID, which the
        // removal below uses as its selector.
        body.insert("protocol", "2");
        holder.send(httpRequest("POST", "/licenses/acquire", QJsonDocument(body).toJson()));
        ParsedResponse response;
        QVERIFY(holder.readResponse(response));
        const QString lease = QJsonDocument::fromJson(response.body).object().value("lease").toString();
        QVERIFY2(!lease.isEmpty(), response.body.constData());

        const ClientRun run = runClient({"remove", address(), "--lease", lease, "--token-file", m_tokenFile});
        QVERIFY2(run.output.startsWith(QStringLiteral("1 lease removed\n")), qPrintable(run.output));
        // Nothing was sent since the lease was granted, so this second answer on the same
        // connection is one the daemon pushed.
        QVERIFY(holder.readResponse(response));
        // The whole object is compared, so an added or missing member fails the test as well as a
        // changed text.
        QCOMPARE(QJsonDocument::fromJson(response.body).object(),
                 QJsonObject({{"heartbeat", false}, {"message", "An administrator took this seat back."},
                              {"reason", "admin_removed"}}));
        QVERIFY(holder.waitForClose());
    }

    // Hosts are one host in any letter case, as the seat policy has them.
    void removeByHostInAnyCase()
    {
        HttpClient eve;
        QVERIFY(leaseAs(eve, m_daemon->port(), "P", "1", "eve", "ws-eve"));
        // Leased as ws-eve and removed as WS-EVE.
        const ClientRun run = runClient({"remove", address(), "--host", "WS-EVE", "--token-file", m_tokenFile});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.output.startsWith(QStringLiteral("1 lease removed\n")), qPrintable(run.output));
        QVERIFY(eve.waitForClose());
    }

    // A value cut at a NUL would be the token: the request is no request.
    void aTokenWithJunkBehindANulIsRefused()
    {
        // The length is given because a conversion from the bare literal would stop at the NUL and
        // leave nothing: one NUL and four letters make 5 bytes.
        const QByteArray junk("\0junk", 5);
        // Any outcome but 200 will do, a closed connection included; the lease below shows that
        // the drain did not happen.
        QVERIFY(adminStatus(m_daemon->port(), "POST", "/admin/drain", "Bearer " + goodToken + junk) != 200);
        HttpClient newcomer;
        QVERIFY(lease(newcomer, m_daemon->port(), "P", "1")); // not drained
    }

    // Draining keeps every lease and grants nothing new until undrained.
    void drainAndUndrain()
    {
        HttpClient holder;
        // Taken before the drain, as the lease that has to survive it.
        QVERIFY(leaseAs(holder, m_daemon->port(), "P", "1", "dee", "ws-4"));
        ClientRun run = runClient({"drain", address(), "--token-file", m_tokenFile});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.output, QStringLiteral("draining: no new seats are granted there\n"));
        HttpClient newcomer;
        ParsedResponse response;
        // True here means that an answer came, not that a seat was granted; the body holds the
        // refusal.
        QVERIFY(acquire(newcomer, m_daemon->port(), "P", "1", response));
        QVERIFY2(response.body.contains("an administrator is draining this license server"), response.body.constData());
        QVERIFY(stillHolds(holder));
        // Part of the test and also its cleanup: the daemon is shared, and left draining it would
        // grant no more leases to later tests.
        run = runClient({"undrain", address(), "--token-file", m_tokenFile});
        QCOMPARE(run.exitCode, 0);
        HttpClient later;
        QVERIFY(lease(later, m_daemon->port(), "P", "1"));
    }

    // Names an administrator types reach the log as one line, whatever they hold.
    void auditLinesCannotBeForged()
    {
        const int logStart = m_daemon->log().size();
        // The line break in the name would start a log line of its own that looks like a real
        // entry. No user has this name, so nothing is removed.
        const ClientRun run = runClient({"remove", address(), "--user", "x\nAdmin ops: forged", "--token-file", m_tokenFile});
        QCOMPARE(run.exitCode, 0);
        // The break arrives as "?", which keeps the text on one line. Without --hold-off the log
        // states 0 s.
        QVERIFY(m_daemon->waitForLog(QStringLiteral(": remove user x?Admin ops: forged, hold-off 0 s: 0 leases removed\n"), 5000,
                                     logStart) >= 0);
        QVERIFY(!m_daemon->log().mid(logStart).contains(QStringLiteral("\nAdmin ops: forged")));
    }

    void wrongTokenThroughTheClient()
    {
        const QString wrong = m_daemon->path(QStringLiteral("wrong"));
        writeFile(wrong, "not-it\n");
        const ClientRun run = runClient({"drain", address(), "--token-file", wrong});
        // The tool turns the daemon's 401 into exit code 1 and passes the status on to the user.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.output.contains(QStringLiteral("refused: 401 no valid token")), qPrintable(run.output));
    }

    // Every action and refusal above is in the journal's audit trail, which
    // the client tool lists; reading it needs the token too.
    void auditTrailKeepsEveryAction()
    {
        ClientRun run;
        // Waits for the "undrain" entry left by drainAndUndrain(), listing the trail again for up
        // to five seconds in case entries are written late. The tests above must have run first;
        // alone this one finds nothing to list.
        QVERIFY(QTest::qWaitFor([&] {
            run = runClient({"audit", address(), "--token-file", m_tokenFile});
            return run.output.contains(QLatin1String("undrain"));
        }, 5000));
        QCOMPARE(run.exitCode, 0);
        const QStringList lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The first line is the table's header, beginning with the column of the time.
        QVERIFY2(lines.first().startsWith(QStringLiteral("AT ")), qPrintable(run.output));
        // True when at least one line matches. The patterns below are anchored, so a match cannot
        // be put together from two entries.
        const auto has = [&lines](const QString &pattern) {
            return std::any_of(lines.cbegin(), lines.cend(),
                               [&](const QString &line) { return QRegularExpression(pattern).match(line).hasMatch(); });
        };
        // The columns in order: time, operator, peer with its port, action, what it was aimed at,
        // result.
        QVERIFY2(has(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\S+ +ops +127\\.0\\.0\\.1:\\d+ +remove +user ana, hold-off 30 s +1 lease removed$")),
                 qPrintable(run.output));
        QVERIFY2(has(QStringLiteral(" ops +127\\.0\\.0\\.1:\\d+ +drain +new seats are no longer granted here$")), qPrintable(run.output));
        // No operator stands between the time and the peer: a refused request has proved no name.
        // This entry comes from the row with the right token and the wrong address.
        QVERIFY2(has(QStringLiteral("^\\S+ +127\\.0\\.0\\.2:\\d+ +request refused with 403 +/admin/drain +refused$")),
                 qPrintable(run.output));
        QVERIFY2(has(QStringLiteral("^\\S+ +127\\.0\\.0\\.1:\\d+ +request refused with 401 +/admin/secrets +refused$")),
                 qPrintable(run.output));
        // A well-formed query with a wrong token, to show that reading the trail is guarded like
        // changing things.
        QCOMPARE(adminStatus(m_daemon->port(), "GET", "/admin/audit?from=2026-01-01&to=2026-01-02", "Bearer nope"), 401);
    }

    // hideUserNames: the plain names reach no page, answer, log line or file,
    // the same name keeps its hash across a restart, and an administrator
    // still removes a user's lease by the plain name.
    void hiddenNamesAppearNowhere()
    {
        // A daemon of its own, since hiding names is a setting of the whole daemon and the shared
        // one runs without it.
        Daemon daemon;
        const QString tokens = daemon.path(QStringLiteral("admin.tokens"));
        writeFile(tokens, "ops:" + goodToken + "\n");
        QVERIFY(QFile::setPermissions(tokens, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QString database = daemon.path(QStringLiteral("usage.db"));
        // One seat, so the second request below has to be refused and the names pass through the
        // refusal path too.
        QVERIFY(daemon.launch({licenseEntity("L-1", "P", "1", 1)},
                              "hideUserNames=true\nadminTokenFile=" + tokens.toUtf8() + "\nusageDatabase=" + database.toUtf8()
                                  + "\n"));
        // Made-up words that will not turn up by chance, so a single match in the collected bytes
        // is a leak.
        const QString user = QStringLiteral("secretuserzq");
        const QString host = QStringLiteral("secrethostzq");
        HttpClient holder, denied;
        QVERIFY(leaseAs(holder, daemon.port(), "P", "1", user, host));
        QVERIFY(!leaseAs(denied, daemon.port(), "P", "1", user, host));
        const QJsonObject status = QJsonDocument::fromJson(fetch(daemon.port(), "/status.json").body).object();
        const QString hashedUser = status.value("clients").toArray().first().toObject().value("user").toString();
        // A tilde and twelve hex digits. The value is kept to compare with the one after the
        // restart.
        QVERIFY2(QRegularExpression(QStringLiteral("^~[0-9a-f]{12}$")).match(hashedUser).hasMatch(), qPrintable(hashedUser));

        // Gathers the pages, tool output, log and database files in one buffer, searched once at
        // the end.
        QByteArray everything = fetch(daemon.port(), "/").body + fetch(daemon.port(), "/status.json").body
                                + fetch(daemon.port(), "/metrics").body;
        everything += runClient({"status", QStringLiteral("127.0.0.1:%1").arg(daemon.port())}).output.toUtf8();
        const QString tokenFile = daemon.path(QStringLiteral("token"));
        writeFile(tokenFile, goodToken + "\n");
        // The plain name goes in as the selector. The output is collected too, since it must not
        // echo the name back.
        const ClientRun removal = runClient({"remove", QStringLiteral("127.0.0.1:%1").arg(daemon.port()), "--user", user,
                                       "--token-file", tokenFile});
        QVERIFY2(removal.output.startsWith(QStringLiteral("1 lease removed")), qPrintable(removal.output));
        everything += removal.output.toUtf8();
        QVERIFY(holder.waitForClose());

        // The same key after a restart: the same hash.
        const int beforeRestart = daemon.log().size();
        // SIGHUP makes the daemon start listening again. Waiting from beforeRestart on keeps the
        // "Listening on" of the first start from satisfying the wait.
        daemon.sendSignal(SIGHUP);
        QVERIFY(daemon.waitForLog(QStringLiteral("Listening on"), 10000, beforeRestart) >= 0);
        QVERIFY(daemon.waitForListening());
        HttpClient again;
        QVERIFY(leaseAs(again, daemon.port(), "P", "1", user, host));
        // The same name must give the same hash, or one person would count as two users across a
        // restart.
        QCOMPARE(QJsonDocument::fromJson(fetch(daemon.port(), "/status.json").body).object().value("clients").toArray()
                     .first().toObject().value("user").toString(),
                 hashedUser);
        again.close();
        // Ended before its files are read, so that what it writes on the way out is searched as
        // well.
        daemon.sendSignal(SIGTERM);
        QCOMPARE(daemon.waitForExit(), 0);

        everything += daemon.log().toUtf8();
        // SQLite keeps recent changes in the "-wal" file until they are merged into the database.
        // It may be gone after a proper shutdown, so a file that does not open is passed over.
        for (const QString &file : {database, database + QStringLiteral("-wal")}) {
            QFile bytes(file);
            if (bytes.open(QIODevice::ReadOnly))
                everything += bytes.readAll();
        }
        // Shows that the buffer really holds the user's records; without it the two checks below
        // would also pass on an empty buffer.
        QVERIFY(everything.contains(hashedUser.toUtf8()));
        QVERIFY(!everything.contains(user.toUtf8()));
        QVERIFY(!everything.contains(host.toUtf8()));
        // In Qt's permission flags 0x0070 is the group and 0x0007 the others, so no right may be
        // left to either on the key file.
        QCOMPARE(QFile::permissions(database + QStringLiteral(".namekey")) & 0x0077, QFile::Permissions());
    }

    void adminOffKnowsNoSuchPath()
    {
        Daemon daemon;
        // Started without adminTokenFile. The request that would drain the shared daemon must get
        // 404 here, as if the path did not exist.
        QVERIFY(daemon.launch({}));
        QCOMPARE(adminStatus(daemon.port(), "POST", "/admin/drain", "Bearer " + goodToken), 404);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestAdmin)
#include "tst_admin.moc"
