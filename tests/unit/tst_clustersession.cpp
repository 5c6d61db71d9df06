// The cluster's rules over an in-memory etcd on a clock the test moves: when
// a node stops granting, what it ends and deletes after its lease is lost,
// and the grant rule the seat pool shares with a machine alone.
#include "FakeKeyValue.h"
#include "LogCapture.h"
#include "cluster/ClusterDirectory.h"
#include "cluster/ClusterIdentity.h"
#include "cluster/ClusterRecords.h"
#include "cluster/ClusterSession.h"
#include "cluster/EtcdGateway.h"
#include "cluster/EtcdKeyValue.h"
#include "cluster/SeatSlots.h"
#include "cluster/SeatWrites.h"
#include "lease/ResumableLeases.h"
#include "licenses/LicenseStore.h"
#include "seats/SeatPolicy.h"
#include "seats/SeatPool.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace LicenseServer;

Q_DECLARE_METATYPE(LicenseServer::KvFailure)

namespace {

const QByteArray prefix = QByteArrayLiteral("/t");

// One node over the fake, joined: its session, its seats and its directory.
struct Node {
    explicit Node(FakeKeyValue &kv, const QString &name = QStringLiteral("node-a")) : kv(kv), name(name)
    {
        session.setRider(&seats);
        session.joinOnce(QStringLiteral("digest"));
    }

    FakeKeyValue &kv;
    const QString name;
    LicenseStore licenses;
    ClusterDirectory directory{kv, prefix, 100};
    SeatView view;
    SeatSlots seats{kv, session, directory, licenses, view, prefix};
    ClusterSession session{kv, NodeRecord{prefix, name, QStringLiteral("127.0.0.1:1"), "1", "t0", "fake"},
                           nullptr, [this] { return this->kv.now(); }};
};

// A holder whose lease the cluster may end: counts how often it is told.
struct CountedHolder {
    std::atomic<int> interrupts{0};
    Revocation revocation{[this] { ++interrupts; }};
};

// Holds a thread that passes it until the test opens it; the test can
// wait until the thread has come.
class Gate {
public:
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void waitUntilReached()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_reached; });
    }
    void open()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_open = false;
};

// A loopback port that refuses connections: bound, never listening, and so
// no other process's while the test holds it.
struct RefusingPort {
    RefusingPort() : descriptor(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(descriptor); }
    int descriptor;
    quint16 port = 0;
};

SlotSource::Take take(Node &node, const LicenseRecord &license, CountedHolder &holder, SlotClaim &claim)
{
    return node.seats.takeSlot(license, {license.product(), license.version(), Holder()}, holder.revocation, claim, {});
}

// The view as a watch that begins now would hold it.
void watchFromNow(Node &node)
{
    QList<KeyValue> seats;
    qint64 revision = 0;
    QVERIFY(node.kv.range(seatsPrefix(prefix), false, seats, revision, 0).ok());
    node.view.reset(seats, revision);
    node.view.markFresh();
}

LicenseRecord license(int seats)
{
    return LicenseRecord(QStringLiteral("P"), QStringLiteral("1"), {}, {}, {}, {}, seats, QStringLiteral("L"));
}

} // namespace

class TestClusterSession : public QObject {
    Q_OBJECT

private slots:
    void init() { m_quiet = std::make_unique<LogCapture>(); }
    void cleanup() { m_quiet.reset(); }

    // Joined at 0 with a TTL of 15 s: the node stops granting at 12 s when
    // every renewal fails, and at the first renewal when etcd says the lease
    // has expired; the seat it held is taken back then, once.
    void grantsStopInTime_data()
    {
        QTest::addColumn<KvFailure>("failure");
        QTest::addColumn<bool>("leaseExpiresInEtcd");
        QTest::addColumn<qint64>("stopsAtMs");
        QTest::newRow("etcd unreachable") << KvFailure::Unreachable << false << 12000ll;
        QTest::newRow("no leader") << KvFailure::NoLeader << false << 12000ll;
        QTest::newRow("refused") << KvFailure::Refused << false << 12000ll;
        QTest::newRow("lease expired in etcd") << KvFailure::None << true << 5000ll;
    }

    void grantsStopInTime()
    {
        QFETCH(KvFailure, failure);
        QFETCH(bool, leaseExpiresInEtcd);
        FakeKeyValue kv;
        Node node(kv);
        const qint64 lease = node.session.leaseId();
        QVERIFY(lease != 0);
        CountedHolder holder;
        SlotClaim claim;
        QCOMPARE(take(node, license(5), holder, claim), SlotSource::Take::Taken);

        kv.setFailure(failure);
        if (leaseExpiresInEtcd)
            kv.revokeLease(lease, 0);
        qint64 stoppedAt = -1;
        for (qint64 at = 500; at <= 15000 && stoppedAt < 0; at += 500) {
            kv.advanceMs(500);
            node.session.keepOnce();
            if (!node.seats.mayAnswerFor(claim))
                stoppedAt = at;
            QCOMPARE(holder.interrupts.load(), stoppedAt < 0 ? 0 : 1);
        }
        QTEST(stoppedAt, "stopsAtMs");
        QCOMPARE(node.session.leaseId(), 0);
        QCOMPARE(holder.revocation.why(), LeaseEnd::ClusterLeaseLost);
    }

    // The keeper hangs inside a renewal (a name lookup that ignores every
    // time limit, say): the worker's own check still stops at the deadline.
    void aStalledKeeperStillStopsGrantsOnTime()
    {
        FakeKeyValue kv;
        Node node(kv);
        const qint64 lease = node.session.leaseId();
        Gate renewal;
        kv.setKeepAliveHook([&renewal] { renewal.pass(); });
        kv.advanceMs(5000);
        std::thread keeper([&] { node.session.keepOnce(); });
        renewal.waitUntilReached();
        kv.advanceMs(6999);
        QVERIFY(node.session.mayAnswerFor(lease));
        kv.advanceMs(1);
        QVERIFY(!node.session.mayAnswerFor(lease));
        renewal.open();
        keeper.join();
    }

    // After a lost lease the seats' keys are etcd's to expire and another
    // node's to take: giving them back deletes nothing, not even a key that
    // another node created in the same slot since.
    void aReleaseAfterTheLossDeletesNothing()
    {
        FakeKeyValue kv;
        Node node(kv);
        const LicenseRecord oneSeat = license(1);
        CountedHolder holder;
        SlotClaim claim;
        QCOMPARE(take(node, oneSeat, holder, claim), SlotSource::Take::Taken);
        kv.setFailure(KvFailure::Unreachable);
        kv.advanceMs(12000);
        node.session.keepOnce();
        QCOMPARE(holder.interrupts.load(), 1);

        kv.setFailure(KvFailure::None);
        kv.advanceMs(3000); // the lease expires in etcd
        kv.putDirectly({claim.key, "another node's seat", kv.grantOtherLease(15)});
        const int deletesBefore = kv.deletes();
        node.seats.giveSlotBack(oneSeat, claim);
        QCOMPARE(kv.deletes(), deletesBefore);
        QCOMPARE(kv.keyCount(prefix + "/seats/"), 1);
        QCOMPARE(holder.interrupts.load(), 1);
    }

    // A key of this node deleted by someone else ends the lease that held
    // it as soon as the watch brings the deletion (the slot is free to
    // every node from then on), or else at the next renewal; the others
    // keep their seats.
    void aDeletedKeyEndsItsLeaseOnly_data()
    {
        QTest::addColumn<bool>("watched");
        QTest::newRow("seen by the watch") << true;
        QTest::newRow("found at the renewal") << false;
    }

    void aDeletedKeyEndsItsLeaseOnly()
    {
        QFETCH(bool, watched);
        FakeKeyValue kv;
        Node node(kv);
        CountedHolder first;
        CountedHolder second;
        SlotClaim firstClaim;
        SlotClaim secondClaim;
        QCOMPARE(take(node, license(5), first, firstClaim), SlotSource::Take::Taken);
        QCOMPARE(take(node, license(5), second, secondClaim), SlotSource::Take::Taken);
        QList<KeyValue> seats;
        qint64 revision = 0;
        QVERIFY(kv.range(prefix, true, seats, revision, 0).ok());
        kv.deleteDirectly(firstClaim.key);
        if (watched) {
            // A deletion older than the claim (a key made again since) ends nothing.
            node.view.apply({{{secondClaim.key, {}, 0, 0, revision - 1}, true}});
            node.view.apply({{{firstClaim.key, {}, 0, 0, revision + 1}, true}});
        } else {
            kv.advanceMs(5000);
            node.session.keepOnce();
        }
        QCOMPARE(first.interrupts.load(), 1);
        QCOMPARE(first.revocation.why(), LeaseEnd::SeatKeyDeleted);
        QCOMPARE(second.interrupts.load(), 0);
    }

    // Where etcd holds no key of a limited license, none of its seats is in
    // use, whatever this node counted.
    void seatsInUseAreEtcdsCount()
    {
        FakeKeyValue kv;
        Node node(kv);
        node.licenses.addLicense(license(5));
        SeatPool pool(node.licenses, node.seats);
        CountedHolder holder;
        SlotClaim claim;
        QCOMPARE(take(node, license(5), holder, claim), SlotSource::Take::Taken);
        node.directory.refresh();
        QCOMPARE(pool.usage().value(QStringLiteral("L")), 1);
        kv.deleteDirectly(claim.key);
        node.directory.refresh();
        QCOMPARE(pool.usage().value(QStringLiteral("L"), -1), 0);
    }

    void aStatusViewMakesNoEtcdCall()
    {
        FakeKeyValue kv;
        Node node(kv);
        CountedHolder holder;
        SlotClaim claim;
        QCOMPARE(take(node, license(5), holder, claim), SlotSource::Take::Taken);
        node.directory.refresh();
        const int calls = kv.calls();
        for (int i = 0; i < 100; ++i) {
            QCOMPARE(node.directory.view().holders.size(), 1);
            QCOMPARE(node.seats.slotsInUse().value(QStringLiteral("L")), 1);
        }
        QCOMPARE(kv.calls(), calls);
        // What the node and its seat wrote is what the directory reads.
        const ClusterView view = node.directory.view();
        QCOMPARE(view.holders.first().node, QStringLiteral("node-a"));
        QCOMPARE(view.holders.first().license, QStringLiteral("L"));
        QCOMPARE(view.members.size(), 1);
        QCOMPARE(view.members.first().address, QStringLiteral("127.0.0.1:1"));
        QCOMPARE(view.members.first().licensesDigest, QStringLiteral("digest"));
    }

    // A name lookup that hangs holds a call no longer than its budget; its
    // answer, when it comes, serves the next call without a second lookup.
    void aHangingNameLookupCostsOnlyTheCallsBudget()
    {
        Gate answer;
        const RefusingPort etcd;
        std::atomic<int> lookups{0};
        const auto lookup = [&](const QByteArray &, const QByteArray &, std::vector<SocketAddress> &addresses) {
            ++lookups;
            answer.pass();
            return NameResolver::systemLookup("127.0.0.1", QByteArray::number(etcd.port), addresses);
        };
        EtcdGateway gateway({QUrl(QStringLiteral("http://etcd.example:2379"))}, nullptr, lookup);
        EtcdKeyValue kv(gateway);
        qint64 lease = 0;
        qint64 ttl = 0;
        KvStatus status = kv.grantLease(15, lease, ttl, 200);
        QCOMPARE(status.failure, KvFailure::Unreachable);
        QVERIFY2(status.errorText.contains("name lookup of etcd.example not done within the time-out"),
                 qPrintable(status.errorText));
        answer.open();
        QTRY_VERIFY((status = kv.grantLease(15, lease, ttl, 200)).errorText.contains("refused"));
        QCOMPARE(lookups.load(), 1);
    }

    // One script against the pool of a machine alone and a cluster node's:
    // 'a' acquires (G granted, T all taken), 'r' gives the oldest seat back,
    // a digit reloads the license with that count.
    void bothPoolsFollowOneRule_data()
    {
        QTest::addColumn<bool>("cluster");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("answers");
        for (const bool cluster : {false, true}) {
            const char *pool = cluster ? "cluster" : "alone";
            QTest::addRow("%s: up to the count", pool) << cluster << 2 << "aaa" << "GGT";
            QTest::addRow("%s: a release frees a seat", pool) << cluster << 1 << "araa" << "GGT";
            QTest::addRow("%s: a lowered count admits none while above it", pool)
                << cluster << 3 << "aaa1rarara" << "GGGTTG";
            QTest::addRow("%s: a raised count admits more", pool) << cluster << 1 << "aa3aa" << "GTGG";
            QTest::addRow("%s: no limit", pool) << cluster << 0 << "aaaa" << "GGGG";
        }
    }

    void bothPoolsFollowOneRule()
    {
        QFETCH(bool, cluster);
        QFETCH(int, count);
        QFETCH(QString, script);
        FakeKeyValue kv;
        Node node(kv);
        LocalSlots alone(node.licenses);
        SeatPool pool(node.licenses, cluster ? static_cast<SlotSource &>(node.seats) : alone);
        const auto load = [&](int seats) {
            node.licenses.addLicense(license(seats));
        };
        load(count);

        std::list<Revocation> revocations;
        std::list<SeatGrant> held;
        QString answers;
        for (const QChar step : script) {
            if (step.isDigit()) {
                load(step.digitValue());
            } else if (step == 'r') {
                pool.release(held.front());
                held.pop_front();
            } else {
                const Acquisition acquisition = pool.acquire({"P", "1", Holder()}, revocations.emplace_back());
                answers += acquisition.outcome == AcquireOutcome::Granted ? 'G' : 'T';
                if (acquisition.outcome == AcquireOutcome::Granted)
                    held.push_back(acquisition.grant);
            }
        }
        QTEST(answers, "answers");
        for (const SeatGrant &grant : held)
            pool.release(grant);
        QCOMPARE(node.licenses.seatsInUse().value("L"), 0);
        QCOMPARE(kv.keyCount(prefix + "/seats/"), 0);
    }

    // A cap per user counts the seat another node granted a moment ago,
    // before any reading of the cluster shows it: the take reads the holders.
    void aCapCountsTheSeatsOfEveryNodeAtTheTake()
    {
        FakeKeyValue kv;
        Node a(kv, QStringLiteral("node-a"));
        Node b(kv, QStringLiteral("node-b"));
        auto policy = std::make_shared<SeatPolicy>();
        QString errorText;
        QVERIFY(SeatPolicy::parse("MAX 1 * USER\n", *policy, errorText));
        SeatPool poolA(a.licenses, a.seats);
        SeatPool poolB(b.licenses, b.seats);
        for (SeatPool *pool : {&poolA, &poolB})
            pool->setPolicy(policy);
        a.licenses.addLicense(license(5));
        b.licenses.addLicense(license(5));
        const auto holder = [](const char *user) {
            Holder named;
            named.user = QLatin1String(user);
            return named;
        };
        Revocation first, second, third;
        const Acquisition ann = poolA.acquire({"P", "1", holder("ann")}, first);
        QCOMPARE(ann.outcome, AcquireOutcome::Granted);
        const Acquisition annAgain = poolB.acquire({"P", "1", holder("ann")}, second);
        QCOMPARE(annAgain.outcome, AcquireOutcome::UserLimit);
        QCOMPARE(annAgain.policyText, QStringLiteral("Over a limit of the policy, line 1: MAX 1 * USER"));
        const Acquisition bob = poolB.acquire({"P", "1", holder("bob")}, third);
        QCOMPARE(bob.outcome, AcquireOutcome::Granted);
        poolA.release(ann.grant);
        poolB.release(bob.grant);
        QCOMPARE(kv.keyCount(prefix + "/seats/"), 0);
    }

    // A resumed seat moves to the resuming node's lease only while it holds
    // the claim the token names: once, and only a seat key of the license.
    // The node it left ends the lease there as resumed elsewhere, quietly.
    void aSeatMovesOnceToTheNodeThatResumesIt()
    {
        FakeKeyValue kv;
        Node a(kv, QStringLiteral("node-a"));
        Node b(kv, QStringLiteral("node-b"));
        const LicenseRecord oneSeat = license(1);
        b.licenses.addLicense(oneSeat);
        Holder ann;
        ann.leaseId = QStringLiteral("ann-lease");
        const SeatRequest request{"P", "1", ann};
        CountedHolder onA;
        SlotClaim claimOnA;
        QCOMPARE(a.seats.takeSlot(oneSeat, request, onA.revocation, claimOnA, {}), SlotSource::Take::Taken);

        const auto move = [&](const QByteArray &key, const QByteArray &value, CountedHolder &holder, SlotClaim &claim) {
            return b.seats.moveSlot(oneSeat, key, value, request, holder.revocation, claim);
        };
        CountedHolder onB, replayed, elsewhere;
        SlotClaim claimOnB, replayClaim, otherClaim;
        const QByteArray otherKey = prefix + "/nodes/node-a";
        QCOMPARE(move(otherKey, claimOnA.value, elsewhere, otherClaim), SlotSource::Take::Full);
        QCOMPARE(move(claimOnA.key, claimOnA.value, onB, claimOnB), SlotSource::Take::Taken);
        QCOMPARE(move(claimOnA.key, claimOnA.value, replayed, replayClaim), SlotSource::Take::Full);
        QCOMPARE(claimOnB.key, claimOnA.key);
        QCOMPARE(b.licenses.seatsInUse().value(QStringLiteral("L")), 1);

        LogCapture log;
        kv.advanceMs(5000);
        a.session.keepOnce();
        QCOMPARE(onA.interrupts.load(), 1);
        QCOMPARE(onA.revocation.why(), LeaseEnd::ResumedElsewhere);
        QCOMPARE(log.count(QStringLiteral("deleted by someone else")), 0);
        // The old claim's release leaves the moved key alone.
        a.seats.giveSlotBack(oneSeat, claimOnA);
        QCOMPARE(kv.keyCount(prefix + "/seats/"), 1);
        b.session.keepOnce();
        QCOMPARE(onB.interrupts.load(), 0);
        b.seats.giveSlotBack(oneSeat, claimOnB);
        QCOMPARE(kv.keyCount(prefix + "/seats/"), 0);
    }

    // A lease kept on node A moves to B, then back to A with B's token
    // before A has seen it go: the claim etcd holds decides, not A's older
    // memory of the lease, and every token but the last is refused.
    void aLeaseMovesBackWithTheNewestTokenOnly()
    {
        FakeKeyValue kv;
        Node a(kv, QStringLiteral("node-a"));
        Node b(kv, QStringLiteral("node-b"));
        ResumeTokens tokens;
        tokens.setKey(QByteArray(32, 'k'));
        LeaseEvents events;
        a.licenses.addLicense(license(1));
        b.licenses.addLicense(license(1));
        SeatPool poolA(a.licenses, a.seats);
        SeatPool poolB(b.licenses, b.seats);
        ResumableLeases onA(poolA, a.licenses, events, tokens, 30);
        ResumableLeases onB(poolB, b.licenses, events, tokens, 30);
        Holder ann;
        ann.leaseId = QStringLiteral("ann-lease");
        const SeatRequest request{"P", "1", ann};

        Revocation first;
        const Acquisition granted = poolA.acquire(request, first);
        QCOMPARE(granted.outcome, AcquireOutcome::Granted);
        const QString tokenA = onA.admit(granted.grant, ann, first);
        QVERIFY(onA.park(granted.grant, {granted.grant.serial, ann, "P", "1", granted.grant.license, &first},
                         LeaseEnd::ConnectionClosed));

        Revocation second;
        const ResumableLeases::Resumption onNodeB = onB.resume(tokenA, request, second, false);
        QCOMPARE(onNodeB.acquisition.outcome, AcquireOutcome::Granted);
        QVERIFY(onB.park(onNodeB.acquisition.grant, onNodeB.granted, LeaseEnd::ConnectionClosed));

        Revocation third;
        const ResumableLeases::Resumption backOnA = onA.resume(onNodeB.token, request, third, false);
        QCOMPARE(backOnA.acquisition.outcome, AcquireOutcome::Granted);
        QCOMPARE(kv.keyCount(prefix + "/seats/"), 1);
        QCOMPARE(a.licenses.seatsInUse().value(QStringLiteral("L")), 1);
        // Kept on A again: old tokens replayed anywhere neither take nor free it.
        QVERIFY(onA.park(backOnA.acquisition.grant, backOnA.granted, LeaseEnd::ConnectionClosed));
        Revocation replay;
        for (ResumableLeases *node : {&onA, &onB}) {
            for (const QString &old : {tokenA, onNodeB.token})
                QCOMPARE(node->resume(old, request, replay, false).acquisition.outcome, AcquireOutcome::ResumeRefused);
        }
        Revocation fourth;
        QCOMPARE(onA.resume(backOnA.token, request, fourth, false).acquisition.outcome, AcquireOutcome::Granted);
        QCOMPARE(kv.keyCount(prefix + "/seats/"), 1);
    }

    // A create that etcd applied but whose answer was lost leaves a key on
    // the node's lease that no lease here holds. Found so at two renewals in
    // a row, it goes back; seen once (an answer may still be on its way), or
    // held here, a key stays.
    void aSeatKeyNobodyHoldsGoesBack()
    {
        FakeKeyValue kv;
        Node node(kv);
        const LicenseRecord two = license(2);
        CountedHolder holder;
        SlotClaim claim;
        QCOMPARE(take(node, two, holder, claim), SlotSource::Take::Taken);
        const qint64 lease = node.session.leaseId();
        const QByteArray lost = seatsPrefix(prefix) + "L/" + (claim.key.endsWith("/0") ? "1" : "0");
        kv.putDirectly({lost, seatRecordValue(node.name, lease, {two.product(), two.version(), Holder()}), lease});
        CountedHolder newcomer;
        SlotClaim newClaim;
        QCOMPARE(take(node, two, newcomer, newClaim), SlotSource::Take::Full);

        const auto renewal = [&] {
            kv.advanceMs(ClusterSession::renewIntervalMs);
            node.session.keepOnce(); // renews
            node.session.keepOnce(); // and does what the renewal left to do
        };
        renewal();
        QCOMPARE(kv.keyCount(lost), 1);
        renewal();
        QCOMPARE(kv.keyCount(lost), 0);
        QCOMPARE(kv.keyCount(claim.key), 1);
        QCOMPARE(holder.interrupts.load(), 0);
        QCOMPARE(take(node, two, newcomer, newClaim), SlotSource::Take::Taken);
    }

    // With a fresh view of the seats, a grant asks etcd only to create its
    // key, a release only to delete it, and a denial only to read the seats
    // (the view may lag); a seat another node takes or frees counts once the
    // watch brings it.
    void aFreshViewSparesEtcdTheReads()
    {
        FakeKeyValue kv;
        Node node(kv);
        watchFromNow(node);
        const LicenseRecord twoSeats = license(2);
        CountedHolder first, second, third;
        SlotClaim claims[3];
        int calls = kv.calls();
        QCOMPARE(take(node, twoSeats, first, claims[0]), SlotSource::Take::Taken);
        QCOMPARE(take(node, twoSeats, second, claims[1]), SlotSource::Take::Taken);
        QCOMPARE(kv.calls() - calls, 2);
        calls = kv.calls();
        QCOMPARE(take(node, twoSeats, third, claims[2]), SlotSource::Take::Full);
        QCOMPARE(kv.calls() - calls, 1);
        calls = kv.calls();
        node.seats.giveSlotBack(twoSeats, claims[0]);
        QCOMPARE(take(node, twoSeats, third, claims[2]), SlotSource::Take::Taken);
        QCOMPARE(kv.calls() - calls, 2);

        // Another node frees a slot and takes it again: seen as the watch brings it.
        node.seats.giveSlotBack(twoSeats, claims[1]);
        const QByteArray otherSeat = claims[1].key;
        const KeyValue other{otherSeat, "node-b's claim", kv.grantOtherLease(15)};
        kv.putDirectly(other);
        QList<KeyValue> found;
        qint64 revision = 0;
        kv.range(otherSeat, false, found, revision, 0);
        node.view.apply({KvEvent{found.value(0), false}});
        QCOMPARE(take(node, twoSeats, first, claims[0]), SlotSource::Take::Full);
        kv.deleteDirectly(otherSeat);
        node.view.apply({KvEvent{{otherSeat, {}, 0, 0, revision + 1}, true}});
        calls = kv.calls();
        QCOMPARE(take(node, twoSeats, first, claims[0]), SlotSource::Take::Taken);
        QCOMPARE(kv.calls() - calls, 1);
    }

    // A watch lags behind etcd under load: a view that still shows the
    // seats another node has given back does not deny; etcd is read.
    void aViewBehindEtcdDoesNotDeny()
    {
        FakeKeyValue kv;
        Node node(kv);
        const qint64 otherLease = kv.grantOtherLease(15);
        for (int slot = 0; slot < 2; ++slot)
            kv.putDirectly({prefix + "/seats/L/" + QByteArray::number(slot), "node-b's claim", otherLease});
        watchFromNow(node);
        kv.deleteDirectly(prefix + "/seats/L/1");
        CountedHolder holder;
        SlotClaim claim;
        QCOMPARE(take(node, license(2), holder, claim), SlotSource::Take::Taken);
        QCOMPARE(claim.key, prefix + "/seats/L/1");
    }

    // A view behind etcd (the watch late, or silently cut off) can only
    // pick a slot that is taken: the create refuses it, the seats are read
    // again, and no license ever has more keys than seats. A stale view is
    // not asked at all.
    void aViewBehindEtcdNeverGrantsTooMany()
    {
        FakeKeyValue kv;
        Node node(kv);
        watchFromNow(node);
        const LicenseRecord twoSeats = license(2);
        const qint64 otherLease = kv.grantOtherLease(15);
        for (int slot = 0; slot < 2; ++slot)
            kv.putDirectly({prefix + "/seats/L/" + QByteArray::number(slot), "node-b's claim", otherLease});
        CountedHolder holder;
        SlotClaim claim;
        QCOMPARE(take(node, twoSeats, holder, claim), SlotSource::Take::Full);
        QCOMPARE(kv.keyCount(seatsPrefix(prefix)), 2);
        // What the creates found is in the view now: no create is tried.
        int calls = kv.calls();
        QCOMPARE(take(node, twoSeats, holder, claim), SlotSource::Take::Full);
        QCOMPARE(kv.calls() - calls, 1);

        node.view.markStale();
        kv.deleteDirectly(prefix + "/seats/L/0");
        calls = kv.calls();
        QCOMPARE(take(node, twoSeats, holder, claim), SlotSource::Take::Taken);
        QCOMPARE(kv.calls() - calls, 2);
        QCOMPARE(kv.keyCount(seatsPrefix(prefix)), 2);
    }

    // Writes that come while one is on its way go out together as one
    // transaction; one refused as a whole (a key taken meanwhile) leaves
    // each write to be made alone, each learning what it found.
    void writesMeanwhileGoOutTogether_data()
    {
        QTest::addColumn<bool>("oneKeyTaken");
        QTest::newRow("all free") << false;
        QTest::newRow("one key taken meanwhile") << true;
    }

    void writesMeanwhileGoOutTogether()
    {
        QFETCH(bool, oneKeyTaken);
        FakeKeyValue kv;
        SeatWrites writes(kv);
        const qint64 lease = kv.grantOtherLease(15);
        kv.putDirectly({"/t/seats/L/9", "held", lease});
        Gate firstOnItsWay;
        std::atomic<bool> first{true};
        kv.setCreateHook([&] {
            if (first.exchange(false))
                firstOnItsWay.pass();
        });
        const auto create = [&](int slot, CreateResult &result, KeyValue &existing) {
            return writes.create({"/t/seats/L/" + QByteArray::number(slot), "claim", lease}, result, existing, 1000).ok();
        };
        CreateResult results[5];
        KeyValue found[5];
        bool answered[5] = {};
        bool deleted = false;
        std::vector<std::thread> threads;
        threads.emplace_back([&] { answered[0] = create(0, results[0], found[0]); });
        firstOnItsWay.waitUntilReached();
        for (int i = 1; i < 5; ++i)
            threads.emplace_back([&, i] { answered[i] = create(i, results[i], found[i]); });
        threads.emplace_back([&] { writes.remove("/t/seats/L/9", "held", deleted, 1000); });
        // Queued behind the first: four creates and a delete.
        QTRY_COMPARE(writes.waiting(), 5);
        if (oneKeyTaken)
            kv.putDirectly({"/t/seats/L/3", "another node's", lease});
        firstOnItsWay.open();
        for (std::thread &thread : threads)
            thread.join();

        QCOMPARE(kv.transactions(), 1);
        QVERIFY(deleted);
        for (int i = 0; i < 5; ++i) {
            QVERIFY(answered[i]);
            const bool taken = oneKeyTaken && i == 3;
            QCOMPARE(results[i], taken ? CreateResult::Exists : CreateResult::Created);
            QCOMPARE(found[i].value, taken ? QByteArray("another node's") : QByteArray());
        }
        QCOMPARE(kv.keyCount("/t/seats/L/"), 5);
    }

    // This node's own writes are noted before the watch brings them; an
    // event older than what the view holds of a key changes nothing, also
    // after a delete, until the watch has passed the delete's revision.
    void theViewTakesOnlyNewerChanges()
    {
        SeatView view;
        const QByteArray key = "/t/seats/L/0";
        const auto seats = [&view] {
            QList<KeyValue> found;
            qint64 revision = 0;
            return view.seatsUnder("/t/seats/L/", found, revision) ? found : QList<KeyValue>{KeyValue{"stale", {}}};
        };
        view.reset({}, 5);
        QCOMPARE(seats().value(0).key, QByteArray("stale"));
        view.markFresh();
        QCOMPARE(seats().size(), 0);
        view.noteWritten(key, "mine", 10);
        view.apply({KvEvent{{key, "older", 0, 0, 8}, false}});
        QCOMPARE(seats().value(0).value, QByteArray("mine"));
        view.noteDeleted(key, 12);
        view.apply({KvEvent{{key, "mine", 0, 0, 10}, false}, KvEvent{{key, "late", 0, 0, 11}, false}});
        QCOMPARE(seats().size(), 0);
        view.apply({KvEvent{{key, {}, 0, 0, 12}, true}, KvEvent{{key, "next", 0, 0, 13}, false}});
        QCOMPARE(seats().value(0).value, QByteArray("next"));
        view.apply({KvEvent{{key, {}, 0, 0, 14}, true}, KvEvent{{"/t/seats/L2/0", "other license", 0, 0, 15}, false}});
        QCOMPARE(seats().size(), 0);
        view.markStale();
        QCOMPARE(seats().value(0).key, QByteArray("stale"));
    }

    // Whichever node asks first makes the id; every later one reads it. A
    // node that asks while etcd does not answer learns it once etcd does.
    void everyNodeLearnsOneClusterId()
    {
        FakeKeyValue kv;
        QString first;
        QString second;
        QVERIFY(readClusterId(kv, prefix, first, 0).ok());
        QVERIFY(readClusterId(kv, prefix, second, 0).ok());
        QCOMPARE(second, first);
        QCOMPARE(first.size(), 32);
        QString other;
        QVERIFY(readClusterId(kv, "/other", other, 0).ok());
        QVERIFY(other != first);

        FakeKeyValue down;
        down.setFailure(KvFailure::Unreachable);
        ClusterIdentity identity(down, prefix, std::chrono::milliseconds(10));
        QString unknown;
        QVERIFY(!identity.readNow(unknown).ok());
        std::mutex mutex;
        QString learned;
        identity.keepAsking([&](const QString &id) {
            const std::lock_guard<std::mutex> locker(mutex);
            learned = id;
        });
        QTest::qWait(50);
        down.setFailure(KvFailure::None);
        QVERIFY(QTest::qWaitFor([&] {
            const std::lock_guard<std::mutex> locker(mutex);
            return !learned.isEmpty();
        }));
        QString read;
        QVERIFY(readClusterId(down, prefix, read, 0).ok());
        QCOMPARE(learned, read);
    }

    void aKeyThatHoldsNoIdIsNoId()
    {
        FakeKeyValue kv;
        kv.putDirectly({prefix + "/cluster-id", "not an id\n<script>", 0});
        QString id;
        const KvStatus status = readClusterId(kv, prefix, id, 0);
        QCOMPARE(status.failure, KvFailure::Refused);
        QVERIFY(id.isEmpty());
    }

private:
    std::unique_ptr<LogCapture> m_quiet;
};

QTEST_GUILESS_MAIN(TestClusterSession)
#include "tst_clustersession.moc"
