// The policy file's rules against requests: who may take a seat, in which
// order the rules apply, and what the client is told.
#include "seats/SeatPolicy.h"

#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace LicenseServer;

namespace {

// "user@host/address"; any part may be empty.
Holder holderOf(const QString &text)
{
    Holder holder;
    holder.user = text.section(QLatin1Char('@'), 0, 0);
    holder.host = text.section(QLatin1Char('@'), 1).section(QLatin1Char('/'), 0, 0);
    holder.address = text.section(QLatin1Char('/'), 1);
    return holder;
}

// Holders of license CAD-1 (product Vesk); "CAD-2 ann@h/…" holds CAD-2 of
// Vesk, "ZED-1 ann@h/…" ZED-1 of product Zed.
SeatHoldings holdingsOf(const QStringList &holding)
{
    SeatHoldings holdings;
    // Runs on through the whole list instead of starting again for each license, so no two holders
    // share a key and the same person listed twice would count as two seats.
    quint64 serial = 0;
    for (const QString &entry : holding) {
        // A blank in the entry marks a leading license id. A user name with a blank therefore
        // works only in the "asking" column, which goes straight to holderOf(), and not in a
        // holding.
        const QString id = entry.contains(QLatin1Char(' ')) ? entry.section(QLatin1Char(' '), 0, 0) : QStringLiteral("CAD-1");
        HeldSeats &seats = holdings[id];
        // CAD-1 and CAD-2 end up under the same product, which is what lets rows tell a limit on a
        // product from a limit on one license.
        seats.product = id.startsWith(QLatin1String("CAD")) ? QStringLiteral("Vesk") : QStringLiteral("Zed");
        // Field -1 is the last word: the holder after an id, or the whole entry when it has no
        // blank.
        seats.holders.insert(++serial, holderOf(entry.section(QLatin1Char(' '), -1)));
    }
    return holdings;
}

const char *const groups = "GROUP design ann bob  # the design team\n"
                           "HOST_GROUP lab ws-1 WS-2\n";

} // namespace

// Qt Test calls each private slot as a test and runs it once for every row that the slot of the
// same name with _data adds. Each test parses its rules into a policy of its own, so no state
// passes from one row to the next.
class TestSeatPolicy : public QObject {
    Q_OBJECT

private slots:
    void rulesDecide_data()
    {
        // Names and types here must match the QFETCH and QTEST calls in rulesDecide(), which look
        // a column up by its name while the test runs.
        QTest::addColumn<QByteArray>("rules");
        QTest::addColumn<int>("count");  // of license CAD-1, product Vesk
        QTest::addColumn<QStringList>("holding");
        QTest::addColumn<QString>("asking");
        QTest::addColumn<QString>("reason"); // empty: allowed
        QTest::addColumn<QString>("text");

        const QStringList none;
        // Without rules the policy refuses nobody. The empty text at the end is contained in
        // whatever the verdict says, so it checks nothing by itself.
        QTest::newRow("no rule") << QByteArray() << 2 << QStringList{"x@h/10.0.0.9"} << "ann@ws-1/10.0.0.1" << "" << "";
        QTest::newRow("deny a user") << QByteArray("DENY * USER ann") << 5 << none << "ann@h/10.0.0.1" << "not_allowed"
                                     << "Denied by the policy, line 1: DENY * USER ann";
        QTest::newRow("deny names someone else") << QByteArray("DENY * USER ann") << 5 << none << "bob@h/10.0.0.1" << "" << "";
        QTest::newRow("deny a network, v4") << QByteArray("DENY product:Ve* NET 10.1.0.0/16") << 5 << none
                                            << "ann@h/10.1.2.3" << "not_allowed" << "line 1: DENY product:Ve* NET 10.1.0.0/16";
        // An IPv4 client can show up as ::ffff:10.1.2.3. It must still fall under a rule written
        // in plain IPv4, or the same client would be let in depending on how it connected.
        QTest::newRow("deny a network, v4 mapped") << QByteArray("DENY * NET 10.1.0.0/16") << 5 << none
                                                   << "ann@h/::ffff:10.1.2.3" << "not_allowed" << "line 1";
        QTest::newRow("deny a network, v6") << QByteArray("DENY * NET fd00::/8") << 5 << none << "ann@h/fd12::5"
                                            << "not_allowed" << "line 1";
        QTest::newRow("deny a host group, any case") << QByteArray(groups) + "DENY * HOST_GROUP lab" << 5 << none
                                                     << "ann@ws-2/10.0.0.1" << "not_allowed" << "line 3";
        // A rule whose license pattern does not fit has no say: OTHER-* does not match CAD-1, so
        // ann gets her seat although the rule names her.
        QTest::newRow("deny another license") << QByteArray("DENY license:OTHER-* USER ann") << 5 << none
                                              << "ann@h/10.0.0.1" << "" << "";
        QTest::newRow("deny wins over allow") << QByteArray("ALLOW * USER ann\nDENY * USER ann") << 5 << none
                                              << "ann@h/10.0.0.1" << "not_allowed" << "line 2";
        QTest::newRow("allow names the holder") << QByteArray(groups) + "ALLOW license:CAD-? GROUP design" << 5 << none
                                                << "bob@h/10.0.0.1" << "" << "";
        // Once an ALLOW rule covers the license, whoever no such rule names is refused. The
        // expected text stops before the closing bracket because only a part of the message is
        // compared.
        QTest::newRow("allow names others") << QByteArray(groups) + "ALLOW license:CAD-? GROUP design" << 5 << none
                                            << "cy@h/10.0.0.1" << "not_allowed"
                                            << "no ALLOW rule for license 'CAD-1' names you (first one on line 3";
        // USER without a name limits each user separately: ann has one seat and may have one, so
        // her second is refused, while bob's seat does not count against her.
        QTest::newRow("max each user") << QByteArray("MAX 1 * USER") << 5 << QStringList{"ann@a/1.1.1.1", "bob@b/1.1.1.2"}
                                       << "ann@c/1.1.1.3" << "user_limit" << "Over a limit of the policy, line 1: MAX 1 * USER";
        QTest::newRow("max each user, another user") << QByteArray("MAX 1 * USER") << 5 << QStringList{"ann@a/1.1.1.1"}
                                                     << "bob@c/1.1.1.3" << "" << "";
        // All seats on a host count together whoever holds them, and ws and WS are one host: ann
        // and bob make two, so cy would be the third.
        QTest::newRow("max each host") << QByteArray("MAX 2 * HOST") << 5 << QStringList{"ann@ws/1.1.1.1", "bob@WS/1.1.1.1"}
                                       << "cy@ws/1.1.1.1" << "user_limit" << "line 1";
        // ann holds nothing of CAD-1, the license she asks for. Her CAD-2 seat fills the limit
        // because the rule is written for the product.
        QTest::newRow("max counts every license of the product")
            << QByteArray("MAX 1 product:Vesk USER") << 5 << QStringList{"CAD-2 ann@a/1.1.1.1"} << "ann@c/1.1.1.3"
            << "user_limit" << "line 1";
        // The counterpart of the row before: with license:CAD-1 in the rule, the CAD-2 seat is not
        // counted and ann may have one.
        QTest::newRow("max of one license, another held") << QByteArray("MAX 1 license:CAD-1 USER") << 5
                                                          << QStringList{"CAD-2 ann@a/1.1.1.1"} << "ann@c/1.1.1.3" << "" << "";
        QTest::newRow("max of a product, another product held") << QByteArray("MAX 1 product:V* USER") << 5
                                                                << QStringList{"ZED-1 ann@a/1.1.1.1"} << "ann@c/1.1.1.3" << "" << "";
        // ann's CAD-2 seat does not use up her reserve on CAD-1. Of the two CAD-1 seats x has one,
        // so the one left is still kept for ann and cy is refused.
        QTest::newRow("reserve counts this license only") << QByteArray("RESERVE 1 * USER ann") << 2
                                                          << QStringList{"CAD-2 ann@a/1.1.1.1", "x@b/1.1.1.2"}
                                                          << "cy@c/1.1.1.3" << "reserved" << "line 1";
        // With a named group the members share one limit: ann's seat and bob's make two, so bob is
        // refused a third although he holds only one himself.
        QTest::newRow("max a group together") << QByteArray(groups) + "MAX 2 product:Vesk GROUP design" << 5
                                              << QStringList{"ann@a/1.1.1.1", "bob@b/1.1.1.2"} << "bob@c/1.1.1.3"
                                              << "user_limit" << "line 3";
        QTest::newRow("max a group, outsider") << QByteArray(groups) + "MAX 2 product:Vesk GROUP design" << 5
                                               << QStringList{"ann@a/1.1.1.1", "bob@b/1.1.1.2"} << "cy@c/1.1.1.3" << "" << "";
        // Two of four seats are held, neither by the group, so both free ones are still owed to it
        // and an outsider gets none.
        QTest::newRow("reserve keeps the last seats") << QByteArray(groups) + "RESERVE 2 * GROUP design" << 4
                                                      << QStringList{"x@a/1.1.1.1", "y@b/1.1.1.2"} << "cy@c/1.1.1.3"
                                                      << "reserved" << "The free seats are reserved by the policy, line 3";
        QTest::newRow("reserve serves its own") << QByteArray(groups) + "RESERVE 2 * GROUP design" << 4
                                                << QStringList{"x@a/1.1.1.1", "y@b/1.1.1.2"} << "ann@c/1.1.1.3" << "" << "";
        // ann's seat counts towards the reserve, which leaves one seat owed to the group. Two are
        // free, so cy can take the other.
        QTest::newRow("reserve partly used") << QByteArray(groups) + "RESERVE 2 * GROUP design" << 4
                                             << QStringList{"ann@a/1.1.1.1", "y@b/1.1.1.2"} << "cy@c/1.1.1.3" << "" << "";
        // Three of five seats are free and two are owed to the group, so exactly one is left for
        // an outsider.
        QTest::newRow("reserve, seats to spare") << QByteArray(groups) + "RESERVE 2 * GROUP design" << 5
                                                 << QStringList{"x@a/1.1.1.1", "y@b/1.1.1.2"} << "cy@c/1.1.1.3" << "" << "";
        // Neither reserve alone would stop cy: two seats are free and each rule keeps one.
        // Together they keep both, and the text names the first of the two rules.
        QTest::newRow("two reserves add up") << QByteArray("RESERVE 1 * USER ann\nRESERVE 1 * NET 10.9.0.0/16")
                                             << 3 << QStringList{"x@a/1.1.1.1"} << "cy@c/1.1.1.3" << "reserved" << "line 1";
        // Clients on an IPv6 listener are compared as IPv4: so is a network of mapped addresses.
        QTest::newRow("deny a mapped network") << QByteArray("DENY * NET ::ffff:127.0.0.0/104") << 5 << none
                                               << "ann@h/127.0.0.1" << "not_allowed" << "line 1: DENY * NET ::ffff:127.0.0.0/104";
        QTest::newRow("deny a mapped network, mapped client") << QByteArray("DENY * NET ::ffff:127.0.0.0/104") << 5 << none
                                                              << "ann@h/::ffff:127.0.0.1" << "not_allowed" << "";
        QTest::newRow("mapped network, client outside") << QByteArray("DENY * NET ::ffff:127.0.0.0/104") << 5 << none
                                                        << "ann@h/10.0.0.1" << "" << "";
        // Quotes keep a name with a blank together as one word, and the pattern inside them still
        // works. The trailing comment holds quotes too, which must not upset the parser.
        QTest::newRow("quoted names") << QByteArray("DENY product:\"Ve*\" USER \"ann smith\" # \"quoted\"") << 5 << none
                                      << "ann smith@h/10.0.0.1" << "not_allowed"
                                      << "line 1: DENY product:\"Ve*\" USER \"ann smith\"";
        QTest::newRow("quoted group member") << QByteArray("GROUP g \"ann smith\" bob\nDENY * GROUP g") << 5 << none
                                             << "ann smith@h/10.0.0.1" << "not_allowed" << "";
        // A count of 0 stands for a license without a count, not for one with no seats left. There
        // is no last seat to keep, so the reserve refuses nobody.
        QTest::newRow("reserve on a license without a count") << QByteArray("RESERVE 5 * USER ann") << 0 << none
                                                               << "cy@c/1.1.1.3" << "" << "";
    }

    void rulesDecide()
    {
        QFETCH(QByteArray, rules);
        QFETCH(int, count);
        QFETCH(QStringList, holding);
        QFETCH(QString, asking);
        SeatPolicy policy;
        QString errorText;
        // The parser's own message is printed on failure, which shows a mistake in a row's rules
        // apart from a wrong verdict.
        QVERIFY2(SeatPolicy::parse(rules, policy, errorText), qPrintable(errorText));
        const LicenseRecord license(QStringLiteral("Vesk"), QStringLiteral("5."), QDate(2026, 1, 1), {},
                                    QStringLiteral("Subscription"), QStringLiteral("Floating"), count, QStringLiteral("CAD-1"));
        // check() is handed the seats held as an argument, so the test needs no pool and no store
        // to set up a situation.
        const PolicyVerdict verdict = policy.check(license, holderOf(asking), holdingsOf(holding));
        // An allowed request is compared as an empty string, the value rows use for "allowed"; a
        // refused one by the name of its reason.
        QTEST(verdict.allowed() ? QString() : QString::fromLatin1(denialReasonName(verdict.outcome)), "reason");
        QFETCH(QString, text);
        QVERIFY2(verdict.text.contains(text), qPrintable(verdict.text));
    }

    void errorsNameTheLine_data()
    {
        QTest::addColumn<QByteArray>("rules");
        QTest::addColumn<QString>("error");
        // The comment and the empty line count as lines, so the number is the one an editor shows.
        // PERMIT resembles no keyword closely enough to get a suggestion.
        QTest::newRow("unknown keyword") << QByteArray("# fine\n\nPERMIT * USER ann") << "line 3: 'PERMIT' is not GROUP, HOST_GROUP, ALLOW, DENY, RESERVE, MAX, LINGER, HARVEST or BORROW";
        QTest::newRow("no license") << QByteArray("ALLOW") << "line 1: a license (*, product:NAME or license:ID) is missing";
        QTest::newRow("bad license") << QByteArray("ALLOW Vesk USER ann") << "line 1: 'Vesk' names no license: write *, product:NAME or license:ID";
        QTest::newRow("bad count") << QByteArray("RESERVE two * USER ann") << "line 1: 'two' is not a count from 1 up";
        QTest::newRow("zero count") << QByteArray("MAX 0 * USER") << "line 1: '0' is not a count from 1 up";
        // Leaving out the name means "each user" only after MAX. A reserve has to say whom the
        // seats are kept for.
        QTest::newRow("each user outside MAX") << QByteArray("RESERVE 1 * USER") << "line 1: a name after USER is missing";
        // The group is defined, but one line too late: a rule can use only the groups that stand
        // above it.
        QTest::newRow("undefined group") << QByteArray("ALLOW * GROUP design\nGROUP design ann") << "line 1: GROUP 'design' is not defined above";
        QTest::newRow("bad network") << QByteArray("DENY * NET 10.0.0.0/33") << "line 1: '10.0.0.0/33' is not a network (CIDR, IPv4 or IPv6)";
        QTest::newRow("trailing word") << QByteArray("DENY * USER ann bob") << "line 1: 'bob' is one word too many";
        QTest::newRow("empty group") << QByteArray("GROUP design") << "line 1: GROUP needs a name and at least one member";
        // Names are cut to 256 characters as they arrive: a longer one could never match.
        QTest::newRow("name too long") << QByteArray("DENY * USER " + QByteArray(300, 'a'))
                                       << "line 1: '" + QString(32, 'a') + "...' is longer than 256 characters: no user or "
                                          "host name can match it";
        // 257 characters is just one over the limit, and the long name is the second member, so
        // members after the first are checked as well. The message quotes only the first 32
        // characters.
        QTest::newRow("group member too long") << QByteArray("HOST_GROUP lab ws-1 " + QByteArray(257, 'w'))
                                               << "line 1: '" + QString(32, 'w') + "...' is longer than 256 characters: no "
                                                  "user or host name can match it";
        QTest::newRow("not UTF-8") << QByteArray("DENY * USER ann\xff") << "line 1: the line is not UTF-8 text";
        // The open quote takes in the rest of the line, so the complaint is about the quote and
        // not about the words missing after it.
        QTest::newRow("quote not closed") << QByteArray("DENY product:\"Acme CAD * USER ann") << "line 1: a double quote is not closed";
        QTest::newRow("misspelt keyword") << QByteArray("RESERV 1 * USER ann")
                                          << "line 1: 'RESERV' is not GROUP, HOST_GROUP, ALLOW, DENY, RESERVE, MAX, LINGER, HARVEST or BORROW (did you mean RESERVE?)";
        QTest::newRow("misspelt subject") << QByteArray("DENY * USR ann")
                                          << "line 1: 'USR' is not USER, HOST, GROUP, HOST_GROUP or NET (did you mean USER?)";
        QTest::newRow("duration without a unit") << QByteArray("LINGER 30 *")
                                                 << "line 1: '30' is not a duration: write a whole number from 1 up and "
                                                    "its unit, as in 30s, 20m, 8h or 14d";
        QTest::newRow("duration of no time") << QByteArray("HARVEST 0m * USER ann")
                                             << "line 1: '0m' is not a duration: write a whole number from 1 up and its "
                                                "unit, as in 30s, 20m, 8h or 14d";
        // 366 days is the longest duration, so 367 is the first whole number of days refused.
        QTest::newRow("duration too long") << QByteArray("LINGER 367d *") << "line 1: '367d' is longer than 366 d";
        QTest::newRow("duration missing") << QByteArray("HARVEST") << "line 1: HARVEST needs a duration, as in 30s, 20m, 8h or 14d";
        // Only the timed rules may end after the license and so mean everyone; a DENY has to say
        // whom it refuses.
        QTest::newRow("everyone outside LINGER and HARVEST") << QByteArray("DENY *") << "line 1: USER, HOST, GROUP, HOST_GROUP or NET is missing";
        QTest::newRow("every bad line counted") << QByteArray("PERMIT * USER ann\nDENY * USER ann\nMAX x * USER\nDENY")
                                                << "line 1: 'PERMIT' is not GROUP, HOST_GROUP, ALLOW, DENY, RESERVE, MAX, LINGER, HARVEST or BORROW "
                                                   "(and 2 more lines)";
    }

    void errorsNameTheLine()
    {
        QFETCH(QByteArray, rules);
        SeatPolicy policy;
        QString errorText;
        // Puts one valid rule in force first. The failed parse below must leave it alone, and the
        // count of one at the end proves that it did.
        QVERIFY(SeatPolicy::parse("DENY * USER mallory", policy, errorText));
        QVERIFY(!SeatPolicy::parse(rules, policy, errorText));
        QTEST(errorText, "error");
        // The policy in force stays as it was.
        QCOMPARE(policy.ruleCount(), 1);
    }

    // LINGER, HARVEST and BORROW: the first rule that names the license and
    // the holder gives the time; they refuse no seat.
    void timedRulesGiveTheFirstMatch_data()
    {
        QTest::addColumn<QByteArray>("rules");
        QTest::addColumn<QString>("holder");
        QTest::addColumn<qint64>("linger");
        QTest::addColumn<qint64>("harvest");
        QTest::addColumn<qint64>("borrow");
        // Appended to the two group lines. The last rule mixes upper and lower case in both
        // keyword and unit, and within LINGER and HARVEST the order of the lines decides which
        // rule answers.
        const QByteArray rules = QByteArray(groups)
            + "BORROW 14d * USER ann\n"
              "LINGER 5m license:CAD-* GROUP design\n"
              "LINGER 30s product:Vesk\n"
              "HARVEST 2h * HOST_GROUP lab\n"
              "HARVEST 14d license:ZED-*\n"
              "lInGeR 8H product:Zed USER ann\n";
        // ann is in design, so the 5m rule answers before the 30s one for the whole product. ws-9
        // is not in lab, hence no harvest, and 14 days of borrowing are 1209600 seconds.
        QTest::newRow("group member") << rules << "ann@ws-9/" << qint64(300) << qint64(0) << qint64(14 * 86400);
        QTest::newRow("everyone else") << rules << "carl@ws-9/" << qint64(30) << qint64(0) << qint64(0);
        // carl's host is written WS-2 in the group, and 2h gives 7200 seconds. He is not in
        // design, so the LINGER rule for the product applies to him.
        QTest::newRow("host group, any case") << rules << "carl@ws-2/" << qint64(30) << qint64(7200) << qint64(0);
        // Zero is the answer when no rule of that kind fits.
        QTest::newRow("no rule") << QByteArray("MAX 1 * USER") << "ann@ws-1/" << qint64(0) << qint64(0) << qint64(0);
    }

    void timedRulesGiveTheFirstMatch()
    {
        QFETCH(QByteArray, rules);
        QFETCH(QString, holder);
        SeatPolicy policy;
        QString errorText;
        QVERIFY2(SeatPolicy::parse(rules, policy, errorText), qPrintable(errorText));
        const LicenseRecord cad(QStringLiteral("Vesk"), QStringLiteral("5."), QDate(2026, 1, 1), {},
                                QStringLiteral("Subscription"), QStringLiteral("Floating"), 1, QStringLiteral("CAD-1"));
        QTEST(policy.lingerSeconds(cad, holderOf(holder)), "linger");
        QTEST(policy.harvestSeconds(cad, holderOf(holder)), "harvest");
        QTEST(policy.borrowSeconds(cad, holderOf(holder)), "borrow");
        QVERIFY(policy.check(cad, holderOf(holder), {}).allowed());
        const LicenseRecord zed(QStringLiteral("Zed"), QStringLiteral("1."), QDate(2026, 1, 1), {},
                                QStringLiteral("Subscription"), QStringLiteral("Floating"), 1, QStringLiteral("ZED-1"));
        // Only the rows with the full set of rules mention 14d; the row with the single MAX rule
        // has nothing to say about Zed.
        if (rules.contains("14d")) {
            // On ws-2 the 2h rule stands first and fits every license, so it beats the 14d rule
            // for ZED-*. Elsewhere only the second fits.
            QCOMPARE(policy.harvestSeconds(zed, holderOf(holder)), holder.contains(QLatin1String("ws-2")) ? 7200 : 14 * 86400);
            QCOMPARE(policy.lingerSeconds(zed, holderOf(holder)), holder.startsWith(QLatin1String("ann")) ? 8 * 3600 : 0);
        }
    }

    // Threads that ask at once, each missing the index, each fill it in:
    // what one of them still reads must not go with the entry another
    // replaces (the sanitizer builds catch it).
    void threadsAskingAtOnceShareTheIndex()
    {
        const LicenseRecord cad(QStringLiteral("Vesk"), QStringLiteral("5."), QDate(2026, 1, 1), {},
                                QStringLiteral("Subscription"), QStringLiteral("Floating"), 1, QStringLiteral("CAD-1"));
        // The policy is new in each round, because its index is missing only before the first
        // question. One round would give the threads a single chance to collide.
        for (int round = 0; round < 100; ++round) {
            SeatPolicy policy;
            QString errorText;
            QVERIFY(SeatPolicy::parse(QByteArray(groups) + "LINGER 5m license:CAD-* GROUP design\nLINGER 30s *\n",
                                      policy, errorText));
            // Holds every thread back until all four have started, so their first questions fall
            // together. The number waited for must not exceed the number of threads started, or
            // they would spin forever.
            std::atomic<int> ready{0};
            std::atomic<int> wrong{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < 4; ++i) {
                threads.emplace_back([&] {
                    ++ready;
                    while (ready < 4) {
                    }
                    // Threads count wrong answers instead of using QCOMPARE, which would only
                    // return from the lambda. 300 comes from the first rule, for ann's group; 30
                    // would mean the wrong one answered.
                    for (int ask = 0; ask < 20; ++ask)
                        wrong += policy.lingerSeconds(cad, holderOf(QStringLiteral("ann@ws-9/"))) == 300 ? 0 : 1;
                });
            }
            // Joined before the comparison, since QCOMPARE leaves the function on failure, and
            // destroying a thread that was not joined ends the program.
            for (std::thread &thread : threads)
                thread.join();
            QCOMPARE(wrong.load(), 0);
        }
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestSeatPolicy)
#include "tst_seatpolicy.moc"
