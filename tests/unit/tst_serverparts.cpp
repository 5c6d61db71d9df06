// The parts the server wires together, without a daemon: the license
// directory's watcher on a real directory, the accepting of connections on
// real sockets, and the worker threads' stand-in for an event loop.
#include "LicenseFiles.h"
#include "LogCapture.h"
#include "licenses/LicenseDirectoryWatcher.h"
#include "server/ConnectionAcceptor.h"
#include "server/NoEventDispatcher.h"

#include <QDir>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace LicenseServer;

namespace {

// Both values go to the watcher's constructor. The tests also wait maxDeferralMs after the reading
// they expect, so that a surplus reading would still be seen.
constexpr int delayMs = 20;
constexpr int maxDeferralMs = 60;

// What one reading found, in words: the status, then the ids and counts.
QString described(const DirectoryContents &contents)
{
    // A status that ends the reading is put in words before the records are looked at, so
    // "missing" and "unreadable" can't be mistaken for an empty directory, which gives an empty
    // text.
    if (contents.status == DirectoryContents::Status::Missing)
        return QStringLiteral("missing");
    if (contents.status == DirectoryContents::Status::Unreadable)
        return QStringLiteral("unreadable");
    QStringList licenses;
    for (const LicenseRecord &record : contents.records)
        licenses << QStringLiteral("%1=%2").arg(record.id()).arg(record.count());
    // Sorted, so that the expected text, such as "A=1 B=2", does not depend on the order in which
    // the files were read.
    licenses.sort();
    return licenses.join(QLatin1Char(' '));
}

// A paused listener for an acceptor, and the counts the acceptor keeps.
struct Listening {
    // The counters handed out below refer to these atomics, and the tests read the acceptor's
    // changes back from here. A Listening therefore has to outlive its acceptor, which is why it
    // is declared first in each test.
    QTcpServer listener;
    std::atomic<int> open{0};
    std::atomic<int> onThreads{0};
    std::atomic<qint64> refused{0};
    ConnectionAcceptor::Counters counters() { return {open, onThreads, refused}; }

    bool listen()
    {
        if (!listener.listen(QHostAddress::LocalHost))
            return false;
        // Paused, QTcpServer leaves incoming connections in the kernel's queue, where the acceptor
        // can take them from the descriptor. Unpaused, the two would compete for them as soon as
        // an event loop ran.
        listener.pauseAccepting();
        return true;
    }
    int descriptor() const { return static_cast<int>(listener.socketDescriptor()); }
    // A client that has begun its request, so that accept() sees it at once.
    bool connectBegun(QTcpSocket &client) const
    {
        // The kernel completes the connection by itself, so this succeeds before accept() has been
        // called. That lets a test queue several clients first and then accept on the same thread.
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!client.waitForConnected(5000))
            return false;
        client.write("GET");
        return client.waitForBytesWritten(5000);
    }
};

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot whose name ends in
// _data fills the table for the test of the same name, which then runs once per row.
class TestServerParts : public QObject {
    Q_OBJECT

private slots:
    // A worker runs no event loop: a timer or a socket notifier made there
    // would wait for ever, so each is reported, naming its object.
    void workerWithoutEventLoopReportsTimersAndNotifiers()
    {
        const LogCapture log;
        // The function takes the place of QThread's usual run(), so exec() is not called and
        // nothing on this thread would deliver a timer or notifier event.
        QThread *worker = QThread::create([] {
            QTimer timer;
            timer.setObjectName(QStringLiteral("reaper"));
            timer.start(250);
            // A pipe gives the notifier a valid descriptor to watch. If none can be had, the
            // worker returns early and the second count below fails.
            int pipeEnds[2];
            if (::pipe(pipeEnds) != 0)
                return;
            // The notifier itself has no name. Its parent has one, and the expected message names
            // the parent: QObject 'reader'.
            QObject owner;
            owner.setObjectName(QStringLiteral("reader"));
            QSocketNotifier notifier(pipeEnds[0], QSocketNotifier::Read, &owner);
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
        });
        // Qt takes a dispatcher only while the thread has none, so it must be set before start().
        // The thread then owns it.
        worker->setEventDispatcher(new NoEventDispatcher);
        worker->start();
        // The log is read after the worker has ended, so both messages must have been written by
        // then.
        QVERIFY(worker->wait(5000));
        delete worker;
        QCOMPARE(log.count(QStringLiteral("A timer of 250 ms for QTimer 'reaper' on a connection worker never fires")), 1);
        QCOMPARE(log.count(QStringLiteral("A socket notifier of QObject 'reader' on a connection worker never fires")), 1);
    }

    // Each change to the watched directory gives one reading, a burst of
    // changes included, once the burst has settled.
    void watcherReadsAfterEachChange_data()
    {
        // The first column picks the branch in the test. The second is the text of all readings
        // joined by " | ", so a second reading would make the comparison fail even if its contents
        // were right.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("read");
        QTest::newRow("a file added") << "add" << "A=1 B=2";
        QTest::newRow("a file rewritten in place") << "rewrite" << "A=5";
        // Nine writes raise the count of B from 1 to 9. A reading taken halfway would show up as,
        // say, "A=1 B=4 | A=1 B=9".
        QTest::newRow("a burst of writes") << "burst" << "A=1 B=9";
        QTest::newRow("the directory renamed away") << "rename" << "missing";
        QTest::newRow("the directory swapped for another") << "swap" << "S=3";
        QTest::newRow("the directory made unreadable") << "chmod" << "unreadable";
    }

    void watcherReadsAfterEachChange()
    {
        QFETCH(QString, change);
        // Permission bits do not stop root from listing a directory, so the last row could not
        // give "unreadable".
        if (change == "chmod" && ::geteuid() == 0)
            QSKIP("root reads any directory");
        // The watched directory lies one level below the temporary one, so that it can itself be
        // renamed or replaced on the same file system.
        QTemporaryDir root;
        const QString directory = root.filePath("licenses");
        QVERIFY(QDir().mkpath(directory));
        writeFile(directory + "/a.lic", licenseFileText({licenseEntity("A", "P", "1", 1)}));
        LicenseDirectoryWatcher watcher(directory, {}, delayMs, maxDeferralMs);
        QStringList reads;
        // Connected before start(), so that no reading is missed. With this object as context the
        // lambda runs on the test's thread, and the list needs no lock.
        connect(&watcher, &LicenseDirectoryWatcher::contentsRead, this,
                [&reads](const DirectoryContents &contents) { reads << described(contents); });
        // No reading is expected for the state found at the start. One would give "A=1 | A=1 B=2"
        // in the first row.
        watcher.start();
        const LogCapture quiet;

        if (change == "add") {
            writeFile(directory + "/b.lic", licenseFileText({licenseEntity("B", "P", "1", 2)}));
        } else if (change == "rewrite") {
            writeFile(directory + "/a.lic", licenseFileText({licenseEntity("A", "P", "1", 5)}));
        } else if (change == "burst") {
            for (int count = 1; count <= 9; ++count)
                writeFile(directory + "/b.lic", licenseFileText({licenseEntity("B", "P", "1", count)}));
        } else if (change == "rename") {
            QVERIFY(QDir().rename(directory, root.filePath("elsewhere")));
        } else if (change == "swap") {
            // The replacement gets its file before it is moved into place. Between the two renames
            // the path does not exist, and a reading taken just then would add "missing" to the
            // text.
            const QString other = root.filePath("new");
            QVERIFY(QDir().mkpath(other));
            writeFile(other + "/s.lic", licenseFileText({licenseEntity("S", "P", "1", 3)}));
            QVERIFY(QDir().rename(directory, root.filePath("old")));
            QVERIFY(QDir().rename(other, directory));
        } else if (change == "chmod") {
            // Without the read permission the owner can't list the directory, although it still
            // exists. That separates this row from "missing".
            QVERIFY(QFile::setPermissions(directory, QFileDevice::WriteOwner));
        }
        QTRY_COMPARE_WITH_TIMEOUT(reads.size(), 1, 5000);
        QTest::qWait(maxDeferralMs);
        QTEST(reads.join(" | "), "read");
        // QTemporaryDir has to list the directory to remove it, so the permissions are given back.
        // In the rename row the path is gone and the call merely fails.
        QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // A reading asked for while one runs comes once more after it.
    void watcherReadsOnRequest()
    {
        QTemporaryDir root;
        writeFile(root.filePath("a.lic"), licenseFileText({licenseEntity("A", "P", "1", 1)}));
        LicenseDirectoryWatcher watcher(root.path(), {}, delayMs, maxDeferralMs);
        int reads = 0;
        connect(&watcher, &LicenseDirectoryWatcher::contentsRead, this, [&reads] { ++reads; });
        const LogCapture quiet;
        // start() is not called here, so the readings counted come from these two requests.
        watcher.readNow();
        watcher.readNow();
        QTRY_COMPARE_WITH_TIMEOUT(reads, 2, 5000);
        QTest::qWait(maxDeferralMs);
        QCOMPARE(reads, 2);
    }

    // Either ceiling: all connections open (held leases among them), or
    // those on threads.
    void acceptorRefusesBeyondTheCeiling_data()
    {
        QTest::addColumn<int>("ceiling");
        QTest::addColumn<int>("threadCeiling");
        QTest::addColumn<int>("heldOnLoops");
        QTest::addColumn<int>("limitMet");
        // One connection is open at the start and the first client makes two, which meets both
        // ceilings at 2.
        QTest::newRow("open connections") << 2 << 2 << 0 << 2;
        // Open connections go from 2 to 3 and meet the ceiling of 3, while threads stand at 2 of
        // 5. The message must name 3.
        QTest::newRow("open connections, one a held lease") << 3 << 5 << 1 << 3;
        // Open connections go from 41 to 42, well below 50, but threads reach 2 of 2. The message
        // must name the ceiling of 2.
        QTest::newRow("connections on threads, beside held leases") << 50 << 2 << 40 << 2;
    }

    // At the ceiling a connection is closed at once and counted; the log
    // says so at once, then once per interval with what came meanwhile.
    void acceptorRefusesBeyondTheCeiling()
    {
        QFETCH(int, ceiling);
        QFETCH(int, threadCeiling);
        QFETCH(int, heldOnLoops);
        Listening listening;
        QVERIFY(listening.listen());
        listening.onThreads = 1;
        // The connection on a thread counts as open too, and the held leases are added to open
        // alone.
        listening.open = 1 + heldOnLoops;
        ConnectionAcceptor acceptor(listening.descriptor(), ceiling, threadCeiling, listening.counters(), 300, 100);
        const LogCapture log;
        QTcpSocket first;
        QVERIFY(listening.connectBegun(first));
        qintptr descriptor = -1;
        // An accepted connection raises both counts, and its descriptor passes to the caller,
        // which closes it at the end of the test.
        QCOMPARE(acceptor.accept(descriptor), ConnectionAcceptor::Outcome::Connection);
        QCOMPARE(listening.open.load(), 2 + heldOnLoops);
        QCOMPARE(listening.onThreads.load(), 2);

        QTcpSocket second, third;
        QVERIFY(listening.connectBegun(second) && listening.connectBegun(third));
        qintptr none = -1;
        // Both waiting clients are refused within this one call. Refusing does not end accept():
        // it goes on waiting until its time is up, and leaves the other two counts as they were.
        QCOMPARE(acceptor.accept(none), ConnectionAcceptor::Outcome::TimedOut);
        QCOMPARE(listening.refused.load(), 2);
        QCOMPARE(listening.open.load(), 2 + heldOnLoops);
        QCOMPARE(listening.onThreads.load(), 2);
        QVERIFY(second.waitForDisconnected(5000) && third.waitForDisconnected(5000));
        QFETCH(int, limitMet);
        const QString line = QStringLiteral("Connection limit of %1 reached: refused 1 connections").arg(limitMet);
        QCOMPARE(log.count(line), 1);
        // The first refusal was logged at once. The second gets its own line, again for 1
        // connection, and had not been logged when accept() returned. QTRY runs the event loop
        // while it waits for it.
        QTRY_COMPARE_WITH_TIMEOUT(log.count(line), 2, 5000);
        ::close(static_cast<int>(descriptor));
    }

    // Out of descriptors, the thread that met the error pauses instead of
    // spinning on it, says so, and accepts the waiting connection once a
    // descriptor is free again.
    void acceptorPausesAfterAnAcceptError()
    {
        Listening listening;
        QVERIFY(listening.listen());
        ConnectionAcceptor acceptor(listening.descriptor(), 2, 2, listening.counters(), 5000, 100, 150);
        const LogCapture log;
        QTcpSocket client;
        QVERIFY(listening.connectBegun(client));

        struct rlimit original = {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);
        // dup() returns the lowest free number. With 0 to 9 in use it gives 10, and a limit of 10
        // then allows no new descriptor while those already open keep working. Listener and client
        // must therefore exist before this point.
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        struct rlimit exhausted = original;
        exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
        qintptr descriptor = -1;
        // Read here while the other thread still runs, hence atomic. The outcome and the
        // descriptor are plain, since they are read after join().
        std::atomic<bool> returned{false};
        ConnectionAcceptor::Outcome outcome = ConnectionAcceptor::Outcome::Stopped;
        std::thread acceptingThread([&] {
            outcome = acceptor.accept(descriptor);
            returned = true;
        });
        const QString line = QStringLiteral("Cannot accept connections (Too many open files): paused 1 times for 150 ms");
        // The results are kept and checked further down. A failing QVERIFY returns from the test,
        // which here would leave the limit lowered and destroy a thread that has not been joined,
        // ending the process.
        const bool logged = QTest::qWaitFor([&] { return log.count(line) == 1; }, 5000);
        // Two pauses of 150 ms fit into this time, so accept() must have stayed inside through
        // further tries.
        QTest::qWait(300);
        const bool returnedWhileOut = returned;
        ::setrlimit(RLIMIT_NOFILE, &original);
        // Joined after the limit is restored, because accept() needs a free descriptor to return
        // the waiting client.
        acceptingThread.join();
        QVERIFY(logged);
        QVERIFY(!returnedWhileOut);
        QCOMPARE(outcome, ConnectionAcceptor::Outcome::Connection);
        QCOMPARE(listening.open.load(), 1);
        // How many pauses a later line reports depends on timing, so the search is for the start
        // of the message alone.
        QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("Cannot accept connections")) >= 2, 5000);
        ::close(static_cast<int>(descriptor));
    }

    // Stopping wakes every thread blocked in accept().
    void stoppingWakesTheAcceptingThreads()
    {
        Listening listening;
        QVERIFY(listening.listen());
        ConnectionAcceptor acceptor(listening.descriptor(), 2, 2, listening.counters(), 60000);
        std::atomic<int> stopped{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                qintptr descriptor = -1;
                if (acceptor.accept(descriptor) == ConnectionAcceptor::Outcome::Stopped)
                    ++stopped;
            });
        }
        // Gives the threads time to block in accept(). One that gets there after stop() must
        // return Stopped as well, or the count falls short of 3.
        QTest::qWait(50);
        acceptor.stop();
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(stopped.load(), 3);
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, listening.listener.serverPort());
        // The QTcpServer still exists, yet its port must take no connection once the acceptor has
        // stopped.
        QVERIFY(!late.waitForConnected(5000));
    }
};

// A QCoreApplication is enough for the sockets, timers and events used here, so no display is
// needed.
QTEST_GUILESS_MAIN(TestServerParts)
#include "tst_serverparts.moc"
