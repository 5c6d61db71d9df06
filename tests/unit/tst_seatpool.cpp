// The line of waiters in the seat pool: a freed seat goes to the first
// waiter the policy lets have it, newcomers wait their turn, and only that
// waiter is woken.
#include "base/ThreadWakeup.h"
#include "licenses/LicenseStore.h"
#include "seats/SeatPolicy.h"
#include "seats/SeatPool.h"

#include <QTest>

#include <future>
#include <memory>
#include <thread>

using namespace LicenseServer;

namespace {

Holder holderNamed(const QString &user)
{
    Holder holder;
    holder.user = user;
    holder.host = QStringLiteral("ws-") + user;
    holder.address = QStringLiteral("10.0.0.1");
    return holder;
}

bool wasWoken(ThreadWakeup &wakeup)
{
    return wakeup.wait(-1, 0) == ThreadWakeup::WaitEnd::Rung;
}

// A store with license L of product Vesk, count seats, and the pool over it.
struct Pool {
    explicit Pool(int count, const QByteArray &rules = QByteArray())
    {
        store.addLicense(LicenseRecord(QStringLiteral("Vesk"), QStringLiteral("5."), QDate(2026, 1, 1), {},
                                       QStringLiteral("Subscription"), QStringLiteral("Floating"), count,
                                       QStringLiteral("L")));
        if (!rules.isEmpty()) {
            auto policy = std::make_shared<SeatPolicy>();
            QString errorText;
            QVERIFY2(SeatPolicy::parse(rules, *policy, errorText), qPrintable(errorText));
            pool.setPolicy(policy);
        }
    }
    Acquisition ask(const QString &user, SeatWaiter *waiter = nullptr)
    {
        return pool.acquire({QStringLiteral("Vesk"), QStringLiteral("5.1"), holderNamed(user)}, revocation, waiter);
    }
    SeatWaiter waiter(const QString &user, ThreadWakeup &wakeup)
    {
        return SeatWaiter{QStringLiteral("Vesk"), QStringLiteral("5.1"), holderNamed(user), QDateTime::currentDateTime(),
                          &wakeup, 0, {}};
    }

    LicenseStore store;
    LocalSlots source{store};
    SeatPool pool{store, source};
    Revocation revocation;
};

// Local slots whose takes wait until the test opens them, as a take over
// the network (etcd's round trips) would.
class SlowSlots : public LocalSlots {
public:
    using LocalSlots::LocalSlots;

    Take takeSlot(const LicenseRecord &license, const SeatRequest &request, Revocation &revocation, SlotClaim &claim,
                  const SlotCheck &check) override
    {
        m_reached.set_value();
        m_open.wait();
        return LocalSlots::takeSlot(license, request, revocation, claim, check);
    }
    void waitUntilReached() { m_reached.get_future().wait(); }
    void open() { m_opener.set_value(); }

private:
    std::promise<void> m_reached;
    std::promise<void> m_opener;
    std::shared_future<void> m_open{m_opener.get_future().share()};
};

} // namespace

class TestSeatPool : public QObject {
    Q_OBJECT

private slots:
    void aFreedSeatGoesToTheFirstInLine()
    {
        Pool pool(1);
        const Acquisition held = pool.ask(QStringLiteral("ann"));
        QCOMPARE(held.outcome, AcquireOutcome::Granted);
        ThreadWakeup bobWakeup, cyWakeup;
        SeatWaiter bob = pool.waiter(QStringLiteral("bob"), bobWakeup);
        SeatWaiter cy = pool.waiter(QStringLiteral("cy"), cyWakeup);
        QVERIFY(pool.pool.joinLine(bob, 10));
        QVERIFY(pool.pool.joinLine(cy, 10));
        QCOMPARE(pool.ask(QStringLiteral("cy"), &cy).outcome, AcquireOutcome::AllTaken);

        pool.pool.release(held.grant);
        QVERIFY(wasWoken(bobWakeup));
        QVERIFY(!wasWoken(cyWakeup));
        // Neither a newcomer nor the second in line takes the seat owed to bob.
        QCOMPARE(pool.ask(QStringLiteral("dee")).outcome, AcquireOutcome::AllTaken);
        QCOMPARE(pool.ask(QStringLiteral("cy"), &cy).outcome, AcquireOutcome::AllTaken);
        QCOMPARE(pool.ask(QStringLiteral("bob"), &bob).outcome, AcquireOutcome::Granted);
        QCOMPARE(pool.pool.lineLengths().value(QStringLiteral("L")), 1);
        QCOMPARE(int(pool.pool.waiting().size()), 1);
        QCOMPARE(pool.pool.waiting().front().user, QStringLiteral("cy"));
        pool.pool.leaveLine(cy);
        QVERIFY(pool.pool.waiting().empty());
    }

    // ann already holds her one seat: the seat freed is not hers to take,
    // so the next waiter the policy allows is woken, and still goes before
    // newcomers.
    void thePolicyAppliesAtTheHeadOfTheLine()
    {
        Pool pool(2, "MAX 1 * USER\n");
        QCOMPARE(pool.ask(QStringLiteral("ann")).outcome, AcquireOutcome::Granted);
        const Acquisition bobs = pool.ask(QStringLiteral("bob"));
        QCOMPARE(bobs.outcome, AcquireOutcome::Granted);
        ThreadWakeup annWakeup, cyWakeup;
        SeatWaiter ann = pool.waiter(QStringLiteral("ann"), annWakeup);
        SeatWaiter cy = pool.waiter(QStringLiteral("cy"), cyWakeup);
        QVERIFY(pool.pool.joinLine(ann, 10));
        QVERIFY(pool.pool.joinLine(cy, 10));

        pool.pool.release(bobs.grant);
        QVERIFY(!wasWoken(annWakeup));
        QVERIFY(wasWoken(cyWakeup));
        QCOMPARE(pool.ask(QStringLiteral("dee")).outcome, AcquireOutcome::AllTaken);
        const Acquisition annAgain = pool.ask(QStringLiteral("ann"), &ann);
        QCOMPARE(annAgain.outcome, AcquireOutcome::UserLimit);
        QCOMPARE(annAgain.policyText, QStringLiteral("Over a limit of the policy, line 1: MAX 1 * USER"));
        QCOMPARE(pool.ask(QStringLiteral("cy"), &cy).outcome, AcquireOutcome::Granted);
        pool.pool.leaveLine(ann);
    }

    // While a seat is being taken (slowly, as over the network), the pool
    // is not locked: what the pages ask is answered, and the seat being
    // taken already counts against the policy's limits.
    void aSlowTakeHoldsNoOneUp()
    {
        LicenseStore store;
        store.addLicense(LicenseRecord(QStringLiteral("Vesk"), QStringLiteral("5."), QDate(2026, 1, 1), {}, {},
                                       QStringLiteral("Floating"), 5, QStringLiteral("L")));
        SlowSlots source(store);
        SeatPool pool(store, source);
        auto policy = std::make_shared<SeatPolicy>();
        QString errorText;
        QVERIFY(SeatPolicy::parse("MAX 1 * USER\n", *policy, errorText));
        pool.setPolicy(policy);

        Acquisition first;
        std::thread taking([&] {
            Revocation revocation;
            first = pool.acquire({QStringLiteral("Vesk"), QStringLiteral("5.1"), holderNamed(QStringLiteral("ann"))},
                                 revocation);
        });
        source.waitUntilReached();
        auto meanwhile = std::async(std::launch::async, [&] {
            pool.lineLengths();
            pool.waiting();
            Revocation revocation;
            return pool.acquire({QStringLiteral("Vesk"), QStringLiteral("5.1"), holderNamed(QStringLiteral("ann"))},
                                revocation)
                .outcome;
        });
        const bool answered = meanwhile.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        source.open();
        taking.join();
        QVERIFY2(answered, "the pool stayed locked while a seat was taken");
        QCOMPARE(meanwhile.get(), AcquireOutcome::UserLimit);
        QCOMPARE(first.outcome, AcquireOutcome::Granted);
    }

    void aLineHasAnEnd()
    {
        Pool pool(1);
        QCOMPARE(pool.ask(QStringLiteral("ann")).outcome, AcquireOutcome::Granted);
        ThreadWakeup first, second;
        SeatWaiter bob = pool.waiter(QStringLiteral("bob"), first);
        SeatWaiter cy = pool.waiter(QStringLiteral("cy"), second);
        QVERIFY(pool.pool.joinLine(bob, 1));
        QVERIFY(!pool.pool.joinLine(cy, 1));
        QVERIFY(cy.licenses.isEmpty());
        pool.pool.leaveLine(bob);
        QVERIFY(pool.pool.joinLine(cy, 1));
        pool.pool.leaveLine(cy);
    }
};

QTEST_GUILESS_MAIN(TestSeatPool)
#include "tst_seatpool.moc"
