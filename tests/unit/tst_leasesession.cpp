// The lease over an in-memory stream with a scripted clock: the grant, the
// heartbeats and every way a lease ends, with no socket and no real waiting.
#include "HttpClient.h"
#include "LocalServer.h"
#include "LogCapture.h"
#include "ScriptedStream.h"
#include "lease/LeaseSession.h"

#include <QTest>

using namespace LicenseServer;

// Lets QTest keep a LeaseEnd in a table column, which stores its values as QVariant. The macro has
// to stand outside any namespace, hence the full name.
Q_DECLARE_METATYPE(LicenseServer::LeaseEnd)

// Where a lease is held after its grant: on the thread that took the acquire,
// or as the connection's tenant on a loop (played here on the stream's clock).
enum class HeldOn { Thread, Loop };
Q_DECLARE_METATYPE(HeldOn)

namespace {

// Builds the acquire as an already parsed request, since LeaseSession::run takes it that way. It
// does not pass through the stream, so a test scripts only what the client sends after it.
HttpRequest acquireRequest(const QByteArray &body)
{
    return HttpRequest(QStringLiteral("POST"), QStringLiteral("/licenses/acquire"), QStringLiteral("HTTP/1.1"),
                       HttpHeaders(), body);
}

// In contrast to the acquire, a heartbeat is read from the connection and is therefore kept as raw
// wire bytes.
const QByteArray heartbeat = httpRequest("POST", "/", "{\"heartbeat\": true}");


// Plays the event loop for one session. The session says what it waits for, and this function
// makes the matching call: work, writable, or readable or timedOut after moving the clock. The
// returned Wait drives the next round until it is Nothing. The stream must be fully scripted
// before the call, apart from what its write callback does, because nothing else runs in between.
LeaseResult holdOnScriptedLoop(LeaseSession &session, ScriptedStream &stream)
{
    using Wait = ConnectionTenant::Wait;
    // begin wants a callback, but this loop runs on one thread and goes by the returned Wait
    // alone, so there is nothing to do in it.
    const auto noRing = [] {};
    Wait wait = session.begin(noRing);
    while (wait != Wait::Nothing) {
        if (wait == Wait::Work) {
            // work returning true means that the session goes on and has to begin again; false
            // ends the loop.
            wait = session.work() ? session.begin(noRing) : Wait::Nothing;
            continue;
        }
        if (wait == Wait::Writable) {
            wait = session.writable();
            continue;
        }
        // A negative value means that no event is left in the script. The deadline then ends the
        // wait, so the loop cannot hang.
        const qint64 next = stream.nextEventMs();
        // An event exactly at the deadline still counts as in time. With the last heartbeat at
        // 3000 and nothing after it, the deadline is 13000 and the clock goes to 13001, the same
        // end that a lease held on a thread reports.
        if (next < 0 || next > session.deadlineMs()) {
            // A loop wakes a millisecond after the deadline, as a blocking read's time-out ends.
            stream.advanceTo(session.deadlineMs() + 1);
            wait = session.timedOut();
            continue;
        }
        // The clock moves first, so that the event is due when the stream receives it and the
        // session reads.
        stream.advanceTo(next);
        stream.receiveNow();
        wait = session.readable();
    }
    // The session is finished before its result is read. Callers look at the pool and the registry
    // right after this returns and expect the seat to be back.
    session.finish();
    return session.tenantResult();
}

// Runs one lease in the way the current row asks for. It fetches heldOn itself, so it works only
// in tests whose data function uses onThreadAndLoop. On a thread, run returns when the lease is
// over; on a loop it returns after the grant with stillHeld set, and the same session is then
// carried on by the scripted loop.
LeaseResult runLease(HttpConnection &connection, ScriptedStream &stream, const LeaseParts &parts,
                     const QByteArray &acquire)
{
    QFETCH(HeldOn, heldOn);
    if (heldOn == HeldOn::Thread)
        return LeaseSession(connection, parts).run(acquireRequest(acquire));
    // Has to come before run: without it the session holds the lease in the calling thread until
    // its end.
    connection.acceptTenants();
    LeaseSession session(connection, parts);
    const LeaseResult result = session.run(acquireRequest(acquire));
    // A malformed or denied acquire is already final here, and there is no lease for the loop to
    // hold.
    return result.stillHeld ? holdOnScriptedLoop(session, stream) : result;
}

// Each row of a table twice: held on a thread, and on a loop.
template <typename AddRows>
void onThreadAndLoop(AddRows addRows)
{
    // The column is added after those of the caller, so a row must stream heldOn as its last
    // value.
    QTest::addColumn<HeldOn>("heldOn");
    // addRows puts the suffix into the row's name, which keeps the two variants apart: "denied"
    // and "denied, on a loop".
    addRows(HeldOn::Thread, "");
    addRows(HeldOn::Loop, ", on a loop");
}

// The events a lease told, one word each, with the license, reason or cause.
class EventRecorder : public LeaseEvents {
public:
    void granted(const LeaseGranted &event) override { told << "granted " + event.license.id(); }
    void denied(const LeaseDenied &event) override
    {
        // Lists the ids of the full licenses, joined by commas: one full license gives "denied
        // all_taken ONE-1".
        QStringList full;
        for (const LicenseRecord &license : event.fullLicenses)
            full << license.id();
        told << QStringLiteral("denied %1 %2").arg(QLatin1String(denialReasonName(event.reason)), full.join(','));
    }
    void heartbeat(const Holder &) override { told << "heartbeat"; }
    void released(const LeaseReleased &event) override
    {
        told << QStringLiteral("released %1").arg(QLatin1String(releaseCauseName(event.cause)));
    }
    // Kept in order of arrival and compared as a whole, so a missing, additional or misplaced
    // event fails the test.
    QStringList told;
};

} // namespace

class TestLeaseSession : public QObject {
    Q_OBJECT

private slots:
    void endsOfALease_data()
    {
        // Times are milliseconds on the stream's clock, which starts at 0. In closeAt and
        // failWritesFrom, -1 means that it does not happen; 0 is a real time, the moment of the
        // grant.
        QTest::addColumn<QByteArray>("acquire");
        QTest::addColumn<QList<qint64>>("heartbeatsAt");
        QTest::addColumn<QByteArray>("lastRequest"); // sent 500 ms after the last heartbeat
        QTest::addColumn<qint64>("closeAt");
        QTest::addColumn<qint64>("failWritesFrom");
        QTest::addColumn<bool>("stopping");
        QTest::addColumn<LeaseEnd>("end");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("answered");
        QTest::addColumn<qint64>("endsAtMs");

        const QByteArray one = acquireBody("One", "1.0");
        // Used for two ends: a stopping server and a closing client look the same on the
        // connection.
        const QString closed = QStringLiteral("Socket connection broken, error: The remote host closed the connection");
        const QList<qint64> three{1000, 2000, 3000};
        onThreadAndLoop([&](HeldOn heldOn, const char *where) {
            QTest::addRow("malformed acquire%s", where)
                << QByteArray("{") << QList<qint64>{} << QByteArray() << -1ll << -1ll << false
                << LeaseEnd::MalformedAcquire << "unterminated object" << 0 << 0ll << heldOn;
            // The store knows only the product One, so a request for None is turned down at once.
            QTest::addRow("denied%s", where) << acquireBody("None", "1.0") << QList<qint64>{} << QByteArray() << -1ll
                                             << -1ll << false << LeaseEnd::Denied << QString() << 0 << 0ll << heldOn;
            // The lease ends 10 seconds after the last heartbeat, plus the millisecond that takes
            // it past the deadline: 3000 + 10000 + 1 = 13001.
            QTest::addRow("heartbeats stop%s", where)
                << one << three << QByteArray() << -1ll << -1ll << false << LeaseEnd::HeartbeatTimedOut
                << "Read timeout" << 3 << 13001ll << heldOn;
            // The close is noticed when it happens, at 3200, and not at the heartbeat deadline.
            QTest::addRow("client closes%s", where) << one << three << QByteArray() << 3200ll << -1ll << false
                                                    << LeaseEnd::ConnectionClosed << closed << 3 << 3200ll << heldOn;
            QTest::addRow("heartbeat without the key%s", where)
                << one << three << httpRequest("POST", "/", "{}") << -1ll << -1ll << false
                << LeaseEnd::MalformedHeartbeat << "Json does not contain 'heartbeat'" << 3 << 3500ll << heldOn;
            // One byte over the limit is announced and no body follows. The refusal at 3500 thus
            // comes from the header alone; waiting for the body would end later, in a time-out.
            QTest::addRow("heartbeat too big%s", where)
                << one << three << QByteArray("POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n") << -1ll << -1ll
                << false << LeaseEnd::MalformedHeartbeat << "Body is bigger than 65536" << 3 << 3500ll << heldOn;
            // The seat is already taken when the grant fails to go out. The heartbeats in the
            // script are not answered, and the lease ends at 0.
            QTest::addRow("grant cannot be written%s", where)
                << one << three << QByteArray() << -1ll << 0ll << false << LeaseEnd::WriteFailed
                << "Socket connection broken while sending, error: Broken pipe" << 0 << 0ll << heldOn;
            // The grant at 0 and the answer at 1000 still go out. The heartbeat at 2000 is read,
            // but its answer fails, which leaves one answer and the end at 2000.
            QTest::addRow("answer cannot be written%s", where)
                << one << three << QByteArray() << -1ll << 1500ll << false << LeaseEnd::WriteFailed
                << "Socket connection broken while sending, error: Broken pipe" << 1 << 2000ll << heldOn;
            // Same script and text as when the client closes; the stopping flag alone changes the
            // reported end. The flag is set from the start, yet three heartbeats are answered, so
            // it does not end the lease by itself.
            QTest::addRow("server stops%s", where) << one << three << QByteArray() << 3200ll << -1ll << true
                                                   << LeaseEnd::ServerStopping << closed << 3 << 3200ll << heldOn;
        });
    }

    void endsOfALease()
    {
        QFETCH(QByteArray, acquire);
        QFETCH(QList<qint64>, heartbeatsAt);
        QFETCH(QByteArray, lastRequest);
        QFETCH(qint64, closeAt);
        QFETCH(qint64, failWritesFrom);
        QFETCH(bool, stopping);

        LocalServer server;
        // A single seat under the id ONE-1, so one holder fills the license.
        server.store.addLicense(LicenseRecord("One", "1", {}, {}, {}, {}, 1, "ONE-1"));
        server.stopping = stopping;

        ScriptedStream stream;
        for (qint64 at : heartbeatsAt)
            stream.sendAt(at, heartbeat);
        // Sent at 3500 for the rows that have one. last() needs a non-empty list, so a row with a
        // lastRequest must also have heartbeats.
        if (!lastRequest.isEmpty())
            stream.sendAt(heartbeatsAt.last() + 500, lastRequest);
        if (closeAt >= 0)
            stream.closeAt(closeAt);
        if (failWritesFrom >= 0)
            stream.failWritesFrom(failWritesFrom);

        HttpConnection connection(stream);
        // Created before the lease runs, since the release message counted at the end has to be
        // captured.
        const LogCapture log;
        const LeaseResult result = runLease(connection, stream, server.lease, acquire);
        QTEST(result.end, "end");
        QTEST(result.text, "text");
        // Counts the heartbeat answers by their body; the grant does not contain this text.
        QTEST(stream.written().count("\"heartbeat\": true"), "answered");
        QTEST(stream.nowMs(), "endsAtMs");

        // Whatever the end, the seat is back and the client is gone.
        QVERIFY(server.registry.clients().isEmpty());
        QCOMPARE(server.pool.usage().value("ONE-1"), 0);
        // These two ends come before a seat is taken. In the other rows, the failed grant
        // included, the release must be logged exactly once: none would mean a lost seat, two a
        // seat given back twice.
        const bool seatTaken = result.end != LeaseEnd::MalformedAcquire && result.end != LeaseEnd::Denied;
        QCOMPARE(log.count(QStringLiteral("Release seat from license 'ONE-1' by 10.0.0.7:40000")), seatTaken ? 1 : 0);
    }

    // A loop that cannot watch a waiter (the kernel out of memory for its
    // watches) says its time is up: it is told no at once, rather than put
    // back in line to be tried again and again.
    void waiterTheLoopCannotWatchIsToldNo()
    {
        LocalServer server;
        server.store.addLicense(LicenseRecord("One", "1", {}, {}, {}, {}, 1, "ONE-1"));
        ScriptedStream holderStream, waiterStream;
        HttpConnection holderConnection(holderStream), waiterConnection(waiterStream);
        // Both connections accept tenants so that run returns while the lease is held; otherwise
        // the first call would keep the test's only thread.
        holderConnection.acceptTenants();
        waiterConnection.acceptTenants();
        LeaseSession holder(holderConnection, server.lease), waiter(waiterConnection, server.lease);
        QVERIFY(holder.run(acquireRequest(acquireBody("One", "1.0"))).stillHeld);
        // Puts a wait of 60 seconds in front of the other members, so the client queues for the
        // seat and is not denied at once.
        const QByteArray waits = acquireBody("One", "1.0").replace("{", "{\"wait\":60,");
        // stillHeld also covers a client in line: the waiter has no seat yet, but its session must
        // go on.
        QVERIFY(waiter.run(acquireRequest(waits)).stillHeld);
        QCOMPARE(waiter.begin([] {}), ConnectionTenant::Wait::Readable);

        // Called at time 0, long before the 60 seconds are over. The session must take the loop's
        // word for it and ask for work, in which the refusal is made.
        QCOMPARE(waiter.timedOut(), ConnectionTenant::Wait::Work);
        // false means that the session is done and is not to begin again, which would put it back
        // in line.
        QVERIFY(!waiter.work());
        waiter.finish();
        // The clock has not moved, so the answer checked next came at once and not after the wait.
        QCOMPARE(waiterStream.nowMs(), 0);
        QVERIFY2(waiterStream.written().startsWith("HTTP/1.1 "), waiterStream.written().constData());
        QVERIFY(!waiterStream.written().contains("\"granted\""));

        // The holder has kept its seat through all this. Its own close now ends its lease and
        // empties the license.
        holderStream.closeAt(0);
        QCOMPARE(holdOnScriptedLoop(holder, holderStream).end, LeaseEnd::ConnectionClosed);
        QCOMPARE(server.pool.usage().value("ONE-1"), 0);
    }

    // What happens mid-lease, after the answer to the first heartbeat.
    void eventsTellTheLease_data()
    {
        // Names the action to take: "remove", "withdraw", "full" for a license already taken
        // before the lease starts, or empty for none.
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<QStringList>("told");
        QTest::addColumn<QString>("releaseSeries"); // nivralic_releases_total's cause
        onThreadAndLoop([&](HeldOn heldOn, const char *where) {
            QTest::addRow("closed%s", where)
                << "" << QStringList{"granted ONE-1", "heartbeat", "heartbeat", "released closed"} << "closed"
                << heldOn;
            // The seat is taken back after the answer at 1000, so the heartbeat at 2000 is no
            // longer told.
            QTest::addRow("removed by an administrator%s", where)
                << "remove" << QStringList{"granted ONE-1", "heartbeat", "released admin_removed"} << "admin_removed"
                << heldOn;
            // Unlike a removal, a withdrawn license lets the heartbeat at 2000 through. The
            // release then names the withdrawal as its cause, not the closing of the connection.
            QTest::addRow("license withdrawn%s", where)
                << "withdraw" << QStringList{"granted ONE-1", "heartbeat", "heartbeat", "released license_withdrawn"}
                << "license_withdrawn" << heldOn;
            // No lease comes about, so no release is told and the empty series matches no cause.
            QTest::addRow("full%s", where) << "full" << QStringList{"denied all_taken ONE-1"} << "" << heldOn;
        });
    }

    void eventsTellTheLease()
    {
        QFETCH(QString, meanwhile);
        LocalServer server;
        server.store.addLicense(LicenseRecord("One", "1", {}, {}, {}, {}, 1, "ONE-1"));
        EventRecorder recorder;
        server.events.subscribe(recorder);
        Revocation otherHolder;
        // Takes the only seat directly from the pool, without a lease, so the recorder hears
        // nothing of it and the denial is the only event told.
        if (meanwhile == "full")
            QCOMPARE(server.pool.acquire({"One", "1", Holder()}, otherHolder).outcome, AcquireOutcome::Granted);

        ScriptedStream stream;
        stream.sendAt(1000, heartbeat).sendAt(2000, heartbeat).closeAt(3000);
        bool done = false;
        stream.setOnWrite([&] {
            // Runs on each write. The grant has no heartbeat text and returns before done is
            // touched; the first heartbeat answer sets done and goes on. Since done is set before
            // the action, writes that follow cannot repeat it.
            if (!stream.written().contains("\"heartbeat\": true") || std::exchange(done, true))
                return;
            if (meanwhile == "remove")
                server.registry.endLeases([](const ActiveClient &) { return true; });
            // An empty directory takes away all licenses, ONE-1 among them, while its seat is in
            // use.
            if (meanwhile == "withdraw")
                server.store.applyDirectory(DirectoryContents());
        });
        HttpConnection connection(stream);
        const LogCapture quiet;
        runLease(connection, stream, server.lease, acquireBody("One", "1.0"));
        QTEST(recorder.told, "told");

        // The metrics count the cause the journal keeps, from the one rule.
        QFETCH(QString, releaseSeries);
        // The counters are indexed by the value of ReleaseCause. Going through all of them shows
        // that the expected one went up by one and that no other cause was counted as well.
        for (size_t i = 0; i < releaseCauseCount; ++i) {
            const bool expected = releaseSeries == QLatin1String(releaseCauseName(static_cast<ReleaseCause>(i)));
            QCOMPARE(server.metrics.releases[i].load(), expected ? 1 : 0);
        }
    }

    // When the server ends a held lease, a client of protocol 2 is told why
    // in a last answer; one of protocol 1 only sees the connection end.
    void serverEndedLeaseIsExplained_data()
    {
        QTest::addColumn<QByteArray>("protocol");
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<LeaseEnd>("end");
        // Empty where no further answer may be sent. The rows for protocol 1 expect the same end
        // as those for protocol 2 and differ only here.
        QTest::addColumn<QByteArray>("lastAnswer");
        const QByteArray removed = "{\n    \"heartbeat\": false,\n    \"message\": \"An administrator took this seat "
                                   "back.\",\n    \"reason\": \"admin_removed\"\n}\n";
        const QByteArray stopped = "{\n    \"heartbeat\": false,\n    \"message\": \"The license server is "
                                   "stopping.\",\n    \"reason\": \"server_stopped\"\n}\n";
        onThreadAndLoop([&](HeldOn heldOn, const char *where) {
            QTest::addRow("2, removed%s", where)
                << QByteArray("2") << "remove" << LeaseEnd::AdminRemoved << removed << heldOn;
            QTest::addRow("2, stopping%s", where)
                << QByteArray("2") << "stop" << LeaseEnd::ServerStopping << stopped << heldOn;
            QTest::addRow("1, removed%s", where)
                << QByteArray("1") << "remove" << LeaseEnd::AdminRemoved << QByteArray() << heldOn;
            QTest::addRow("1, stopping%s", where)
                << QByteArray("1") << "stop" << LeaseEnd::ServerStopping << QByteArray() << heldOn;
        });
    }

    void serverEndedLeaseIsExplained()
    {
        QFETCH(QByteArray, protocol);
        QFETCH(QString, meanwhile);
        LocalServer server;
        server.store.addLicense(LicenseRecord("One", "1", {}, {}, {}, {}, 1, "ONE-1"));
        ScriptedStream stream;
        // No close is scripted, so the lease has to end through the server's action; if that had
        // no effect, the end would be a heartbeat time-out.
        stream.sendAt(1000, heartbeat).sendAt(2000, heartbeat);
        bool done = false;
        stream.setOnWrite([&] {
            if (!stream.written().contains("\"heartbeat\": true") || std::exchange(done, true))
                return;
            if (meanwhile == "remove") {
                server.registry.endLeases([](const ActiveClient &) { return true; });
            } else {
                // As the server's stop does to every connection.
                server.stopping = true;
                // The flag is set before reading ends: the session sees a broken connection and
                // needs the flag to tell a stopping server from a client that left.
                stream.endReading();
            }
        });
        HttpConnection connection(stream);
        const LogCapture quiet;
        QByteArray acquire = acquireBody("One", "1.0");
        // Changes the protocol inside the ready-made body; for the rows with "1" the text stays as
        // it is.
        acquire.replace("\"protocol\":\"1\"", "\"protocol\":\"" + protocol + "\"");
        const LeaseResult result = runLease(connection, stream, server.lease, acquire);
        QTEST(result.end, "end");

        QFETCH(QByteArray, lastAnswer);
        const QByteArray written = stream.written();
        const int heartbeatAnswer = written.indexOf("\"heartbeat\": true");
        QVERIFY(heartbeatAnswer > 0);
        // Starts inside the body of the first heartbeat answer, behind its status line. The count
        // below therefore leaves out the grant and that answer and sees only what was sent later.
        const QByteArray after = written.mid(heartbeatAnswer);
        // One answer at most: the explanation for protocol 2, none for protocol 1. The heartbeat
        // scripted for 2000 must not be answered either.
        QCOMPARE(after.count("HTTP/1.1 200"), lastAnswer.isEmpty() ? 0 : 1);
        if (!lastAnswer.isEmpty()) {
            QVERIFY2(after.contains("Connection: Close\r\n"), after.constData());
            // Nothing may follow the explanation, as it is the last thing sent before the
            // connection ends.
            QVERIFY2(after.endsWith(lastAnswer), after.constData());
        }
        QCOMPARE(server.pool.usage().value("ONE-1"), 0);
    }

    void grantedClientIsListedWhileItBeats()
    {
        LocalServer server;
        server.store.addLicense(LicenseRecord("One", "1", {}, {}, {}, {}, 1, "ONE-1"));
        ScriptedStream stream;
        stream.sendAt(1000, heartbeat);
        stream.closeAt(2000);
        HttpConnection connection(stream);

        // Look at the registry as the heartbeat's answer goes out.
        QHash<QString, ActiveClient> listed;
        // Replaced on each write, so it ends up with the list as it was at the last one, the
        // answer to the heartbeat at 1000. The copy is needed because the client is gone from the
        // registry once run returns.
        stream.setOnWrite([&] { listed = server.registry.clients(); });
        LeaseSession(connection, server.lease).run(acquireRequest(acquireBody("One", "1.0")));
        QCOMPARE(listed.keys(), QStringList{"10.0.0.7:40000"});
        // The version is the one the client asked with, 1.0, and not the license's own, which is
        // 1.
        QCOMPARE(listed.value("10.0.0.7:40000").version, QStringLiteral("1.0"));
    }

    // A client told its seat was released may ask for it again at once, or
    // tell a colleague to: the seat is free before the answer goes out.
    void aReleasedSeatIsFreeWhenTheAnswerGoesOut_data()
    {
        onThreadAndLoop([](HeldOn heldOn, const char *where) { QTest::addRow("held%s", where) << heldOn; });
    }

    void aReleasedSeatIsFreeWhenTheAnswerGoesOut()
    {
        LocalServer server;
        server.store.addLicense(LicenseRecord("One", "1", {}, {}, {}, {}, 1, "ONE-1"));
        ScriptedStream stream;
        // No close is scripted, so the release request itself must end the lease.
        stream.sendAt(1000, heartbeat).sendAt(2000, httpRequest("POST", "/", "{\"release\": true}"));
        HttpConnection connection(stream);
        // -1 stands for an answer that was not seen; the comparisons with 0 then fail and do not
        // pass by accident.
        int inUseWhenAnswered = -1;
        int listedWhenAnswered = -1;
        stream.setOnWrite([&] {
            // Looks at the pool and registry while the answer is being written. After the lease
            // both would be empty in any case, which would say nothing about the order. The second
            // condition keeps the values of the first such write.
            if (stream.written().contains("\"released\": true") && inUseWhenAnswered < 0) {
                inUseWhenAnswered = server.pool.usage().value("ONE-1");
                listedWhenAnswered = server.registry.clients().size();
            }
        });
        const LogCapture quiet;
        const LeaseResult result = runLease(connection, stream, server.lease, acquireBody("One", "1.0"));
        QCOMPARE(result.end, LeaseEnd::Released);
        QCOMPARE(inUseWhenAnswered, 0);
        QCOMPARE(listedWhenAnswered, 0);
    }
};

QTEST_GUILESS_MAIN(TestLeaseSession)
#include "tst_leasesession.moc"
