/*
 * Drives a ClientRegistry directly, with hand-made ActiveClient records and no network. Most tests
 * register clients, change the registry and read the result back through clients(), a map whose
 * keys are address and port joined by a colon. Every such test builds its own registry, so no
 * state passes from one to the next; the last needs none and checks the sort order alone.
 */
#include "LogCapture.h"
#include "lease/ClientRegistry.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace LicenseServer;

namespace {
// Records made here differ in their id alone, so the id is what tells a replaced license from the
// one before.
LicenseRecord license(const QString &id)
{
    return LicenseRecord(QStringLiteral("P"), QStringLiteral("1"), {}, {}, {}, {}, 1, id);
}
} // namespace

class TestClientRegistry : public QObject {
    Q_OBJECT

private slots:
    void registrationReplacesUnderTheSameKey()
    {
        ClientRegistry registry;
        registry.registerClient(ActiveClient{QStringLiteral("10.0.0.7"), 40000, license("A"), QStringLiteral("1.0"), {}, {}, {}, {}});
        const QDateTime firstStart = registry.clients().value(QStringLiteral("10.0.0.7:40000")).sessionStart;
        // The later check wants a strictly greater start time; without the pause both
        // registrations could fall into the same millisecond.
        QTest::qWait(20);
        registry.registerClient(ActiveClient{QStringLiteral("10.0.0.7"), 40000, license("B"), QStringLiteral("1.5"), {}, {}, {}, {}});
        registry.registerClient(ActiveClient{QStringLiteral("10.0.0.7"), 40001, license("A"), QStringLiteral("1.0"), {}, {}, {}, {}});

        const auto clients = registry.clients();
        // Three registrations leave two entries: port 40000 was registered twice, port 40001 once.
        QCOMPARE(clients.size(), 2);
        const ActiveClient replaced = clients.value(QStringLiteral("10.0.0.7:40000"));
        QCOMPARE(replaced.license.id(), QStringLiteral("B"));
        QCOMPARE(replaced.version, QStringLiteral("1.5"));
        QCOMPARE(replaced.port, quint16(40000));
        QVERIFY(replaced.sessionStart > firstStart);
    }

    void unregisteringAnUnknownClient()
    {
        ClientRegistry registry;
        registry.registerClient(ActiveClient{QStringLiteral("10.0.0.7"), 40000, license("A"), QStringLiteral("1"), {}, {}, {}, {}});
        // Capturing starts after the registration, so the exact comparison below sees just what
        // the removal logs.
        LogCapture log;
        registry.unregisterClient(QStringLiteral("10.0.0.7"), 40001);
        QCOMPARE(log.lines(), QStringList{QStringLiteral("No such active client \"10.0.0.7:40001\"")});
        QCOMPARE(registry.clients().size(), 1);
        registry.unregisterClient(QStringLiteral("10.0.0.7"), 40000);
        QVERIFY(registry.clients().isEmpty());
    }

    void snapshotStaysAsTaken()
    {
        ClientRegistry registry;
        registry.registerClient(ActiveClient{QStringLiteral("::1"), 1, license("A"), QStringLiteral("1"), {}, {}, {}, {}});
        const auto snapshot = registry.clients();
        registry.registerClient(ActiveClient{QStringLiteral("::1"), 2, license("A"), QStringLiteral("1"), {}, {}, {}, {}});
        registry.unregisterClient(QStringLiteral("::1"), 1);
        // The registry now holds only "::1:2", so a snapshot that followed it would show that key
        // instead.
        QCOMPARE(QStringList(snapshot.keys()), QStringList{QStringLiteral("::1:1")});
    }

    // Removals that come together each end a lease once, and name it once:
    // the lease is gone from the ends as soon as one of them ended it.
    void concurrentRemovalsNameEachLeaseOnce()
    {
        ClientRegistry registry;
        // Atomic, because the callbacks may run on several of the removing threads at once.
        std::atomic<int> endings{0};
        for (quint16 port = 1; port <= 10; ++port)
            registry.registerClient(ActiveClient{QStringLiteral("10.0.0.7"), port, license("A"), QStringLiteral("1"), {},
                                                 QStringLiteral("ann"), {}, {}},
                                    [&endings] { ++endings; });
        std::atomic<int> named{0};
        std::vector<std::thread> removals;
        // All twelve threads match all ten clients, and none is unregistered, so counting a lease
        // again in each thread would give up to 120.
        for (int i = 0; i < 12; ++i)
            removals.emplace_back([&] {
                named += registry.endLeases([](const ActiveClient &client) { return client.user == "ann"; }).size();
            });
        for (std::thread &removal : removals)
            removal.join();
        // How the ten leases are shared out among the threads is open; only the totals are fixed,
        // and they are read after every join.
        QCOMPARE(endings.load(), 10);
        QCOMPARE(named.load(), 10);
    }

    void newestFirst()
    {
        const QDate day(2026, 12, 1);
        // The times are picked so that comparing them as plain text, "9:50" against "10:05", would
        // give the wrong order.
        ActiveClient early{QStringLiteral("a"), 1, license("A"), QStringLiteral("1"), QDateTime(day, QTime(9, 50)), {}, {}, {}};
        ActiveClient late{QStringLiteral("b"), 2, license("A"), QStringLiteral("1"), QDateTime(day, QTime(10, 5)), {}, {}, {}};
        QList<ActiveClient> clients{early, late};
        std::sort(clients.begin(), clients.end(), startedLater);
        QCOMPARE(clients.first().address, QStringLiteral("b"));
        // std::sort needs a strict order: an element must not come before itself.
        QVERIFY(!startedLater(early, early));
    }
};

QTEST_GUILESS_MAIN(TestClientRegistry)
#include "tst_clientregistry.moc"
