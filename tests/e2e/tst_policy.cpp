// The seat policy in the running daemon: a network kept out, a cap per
// user, a reservation for a group, each refusal naming its rule; seats that
// linger for their holders and idle seats taken back for waiters; the check
// command; and a broken file that stops the start.
#include "Daemon.h"
#include "HttpClient.h"
#include "LicenseFiles.h"
#include "MetricsText.h"
#include "SqliteShell.h"

#include <QFile>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <memory>
#include <vector>

#include <csignal>

namespace {

const QByteArray rules = "# seats of Vesk\n"
                         "GROUP design ann bob\n"
                         "DENY * NET 127.0.0.2/32\n"
                         "MAX 1 * USER\n"
                         "RESERVE 1 product:Vesk GROUP design\n";

// An acquire of Vesk 5.1 as user on ws-user, sent from source; the answer's
// message ("" for a grant).
QString askAs(HttpClient &client, quint16 port, const QString &user, const QString &source = QStringLiteral("127.0.0.1"))
{
    return seatAnswerAs(client, port, QStringLiteral("Vesk"), QStringLiteral("5.1"), user, QStringLiteral("ws-") + user, source);
}

// A protocol 2 acquire of Vesk 5.1 as user on ws-user, waiting up to
// waitSeconds; reads nothing.
bool sendAcquire2(HttpClient &client, quint16 port, const QString &user, int waitSeconds = 0)
{
    QJsonObject body{{"protocol", "2"},    {"product", "Vesk"},          {"version", "5.1"}, {"releaseDate", "2026-01-01"},
                     {"sessionToken", "t"}, {"user", user},              {"host", "ws-" + user}};
    if (waitSeconds > 0)
        body.insert("wait", waitSeconds);
    if (!client.connectTo(port))
        return false;
    client.send(httpRequest("POST", "/licenses/acquire", QJsonDocument(body).toJson(QJsonDocument::Compact)));
    return true;
}

// A heartbeat that says the user has been idle this long.
QByteArray idleHeartbeat(qint64 idleSeconds)
{
    return httpRequest("POST", "/licenses/heartbeat",
                       QJsonDocument(QJsonObject{{"heartbeat", true}, {"idle", idleSeconds}}).toJson(QJsonDocument::Compact));
}

QJsonObject bodyOf(const ParsedResponse &response)
{
    return QJsonDocument::fromJson(response.body).object();
}

} // namespace

class TestPolicy : public QObject {
    Q_OBJECT

private slots:
    void rulesDecideWhoGetsASeat()
    {
        Daemon daemon;
        writeFile(daemon.path(QStringLiteral("seats.policy")), rules);
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 3)},
                              "policyFile=" + daemon.path(QStringLiteral("seats.policy")).toUtf8() + "\n"));
        QVERIFY(daemon.log().contains(QStringLiteral("seats.policy: 3 rules")));
        const QJsonObject policy = statusOf(daemon.port()).value(QStringLiteral("policy")).toObject();
        QCOMPARE(policy.value(QStringLiteral("rules")).toInt(), 3);
        QCOMPARE(policy.value(QStringLiteral("file")).toString(), daemon.path(QStringLiteral("seats.policy")));
        QVERIFY(fetch(daemon.port(), "/").body.contains(": 3 rules, read "));

        HttpClient fromLab;
        QCOMPARE(askAs(fromLab, daemon.port(), QStringLiteral("cy"), QStringLiteral("127.0.0.2")),
                 QStringLiteral("Denied by the policy, line 3: DENY * NET 127.0.0.2/32"));
        HttpClient cy;
        QCOMPARE(askAs(cy, daemon.port(), QStringLiteral("cy")), QString());
        HttpClient cyAgain;
        QCOMPARE(askAs(cyAgain, daemon.port(), QStringLiteral("cy")),
                 QStringLiteral("Over a limit of the policy, line 4: MAX 1 * USER"));
        HttpClient dee;
        QCOMPARE(askAs(dee, daemon.port(), QStringLiteral("dee")), QString());
        // One seat left, kept for the design group.
        HttpClient eve;
        QCOMPARE(askAs(eve, daemon.port(), QStringLiteral("eve")),
                 QStringLiteral("The free seats are reserved by the policy, line 5: RESERVE 1 product:Vesk GROUP design"));
        HttpClient ann;
        QCOMPARE(askAs(ann, daemon.port(), QStringLiteral("ann")), QString());
        // A seat given back counts no more against its holder.
        cy.close();
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'L'")) >= 0);
        HttpClient cyLater;
        QCOMPARE(askAs(cyLater, daemon.port(), QStringLiteral("cy")), QString());

        const QByteArray metrics = metricsOf(daemon.port());
        QCOMPARE(sampleValue(metrics, "nivralic_denials_total{reason=\"not_allowed\",product=\"Vesk\"}"), 1.0);
        QCOMPARE(sampleValue(metrics, "nivralic_denials_total{reason=\"user_limit\",product=\"Vesk\"}"), 1.0);
        QCOMPARE(sampleValue(metrics, "nivralic_denials_total{reason=\"reserved\",product=\"Vesk\"}"), 1.0);
    }

    // A seat given back stays its user's and host's for the LINGER time:
    // they take it again while a newcomer is denied; after the time the
    // newcomer gets it. A seat an administrator could take back lingers not.
    void aSeatLingersForItsHolder()
    {
        Daemon daemon;
        writeFile(daemon.path(QStringLiteral("seats.policy")), "LINGER 3s product:Vesk\n");
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 1)},
                              "policyFile=" + daemon.path(QStringLiteral("seats.policy")).toUtf8() + "\n"));
        HttpClient ann;
        QCOMPARE(askAs(ann, daemon.port(), QStringLiteral("ann")), QString());
        const QString leaseId = statusClientOf(daemon.port(), QStringLiteral("ann")).value(QStringLiteral("leaseId")).toString();
        QVERIFY(statusClientOf(daemon.port(), QStringLiteral("ann")).value(QStringLiteral("lingeringUntil")).isUndefined());
        const quint16 annPort = ann.socket().localPort();
        ann.close();
        QVERIFY(daemon.waitForLog(QStringLiteral("Keep seat from license 'L' of 127.0.0.1:%1 lingering for 3 s for its user "
                                                 "and host, lease %2")
                                      .arg(annPort)
                                      .arg(leaseId))
                >= 0);
        QVERIFY(!statusClientOf(daemon.port(), QStringLiteral("ann")).value(QStringLiteral("lingeringUntil")).toString().isEmpty());
        QVERIFY(withoutCellLabels(fetch(daemon.port(), "/").body).contains(" · lingering until "));

        HttpClient bob;
        QCOMPARE(askAs(bob, daemon.port(), QStringLiteral("bob")),
                 QStringLiteral("All relevant licenses for Vesk of version 5.1 are already taken."));
        HttpClient annAgain;
        QCOMPARE(askAs(annAgain, daemon.port(), QStringLiteral("ann")), QString());
        QVERIFY(daemon.waitForLog(QStringLiteral("Give lingering seat from license 'L' back to 127.0.0.1:%1, lease %2")
                                      .arg(annAgain.socket().localPort())
                                      .arg(leaseId))
                >= 0);
        QCOMPARE(statusClientOf(daemon.port(), QStringLiteral("ann")).value(QStringLiteral("leaseId")).toString(), leaseId);

        annAgain.close();
        QVERIFY(daemon.waitForLog(QStringLiteral("lingering for 3 s"), 5000, daemon.log().lastIndexOf("Give lingering")) >= 0);
        HttpClient bobAgain;
        QCOMPARE(askAs(bobAgain, daemon.port(), QStringLiteral("bob")),
                 QStringLiteral("All relevant licenses for Vesk of version 5.1 are already taken."));
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'L'"), 5000) >= 0);
        HttpClient bobLater;
        QCOMPARE(askAs(bobLater, daemon.port(), QStringLiteral("bob")), QString());
        const QByteArray metrics = metricsOf(daemon.port());
        QCOMPARE(sampleValue(metrics, "nivralic_seats_lingering_total"), 2.0);
        QCOMPARE(sampleValue(metrics, "nivralic_lingering_seats_taken_total"), 1.0);
        QCOMPARE(sampleValue(metrics, "nivralic_releases_total{cause=\"closed\"}"), 1.0);
    }

    // Idle seats are taken back only for someone who wants one: with nobody
    // waiting, holders idle for ten minutes keep their seats; five waiters
    // get the five seats within 2 s of their holders passing the rule's
    // time, and the holders hear why.
    void idleSeatsGoToWaiters()
    {
        Daemon daemon;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        writeFile(daemon.path(QStringLiteral("seats.policy")), "HARVEST 1m *\n");
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 5)},
                              "policyFile=" + daemon.path(QStringLiteral("seats.policy")).toUtf8()
                                  + "\nusageDatabase=" + database.toUtf8() + "\n"));
        const QStringList users{"ann", "bob", "cy", "dee", "eve"};
        std::vector<std::unique_ptr<HttpClient>> holders;
        for (const QString &user : users) {
            holders.push_back(std::make_unique<HttpClient>());
            QVERIFY(sendAcquire2(*holders.back(), daemon.port(), user));
            ParsedResponse grant;
            QVERIFY(holders.back()->readResponse(grant));
            QVERIFY2(bodyOf(grant).value(QStringLiteral("result")).toBool(), grant.body.constData());
        }
        const auto beatAll = [&](qint64 idle) {
            for (auto &holder : holders) {
                holder->send(idleHeartbeat(idle));
                ParsedResponse answer;
                if (!holder->readResponse(answer) || !bodyOf(answer).value(QStringLiteral("heartbeat")).toBool())
                    return false;
            }
            return true;
        };
        // Ten minutes idle, twice the rule, and nobody waits: nothing is taken.
        for (int round = 0; round < 4; ++round) {
            QVERIFY(beatAll(600 + round));
            QTest::qWait(500);
        }
        QVERIFY(statusClientOf(daemon.port(), QStringLiteral("ann")).value(QStringLiteral("idle")).toString().startsWith("10 min"));

        // Idle 55 s, and five wait: the rule's minute passes 5 s later.
        QVERIFY(beatAll(55));
        QElapsedTimer sinceIdle;
        sinceIdle.start();
        std::vector<std::unique_ptr<HttpClient>> waiters;
        for (int i = 0; i < 5; ++i) {
            waiters.push_back(std::make_unique<HttpClient>());
            QVERIFY(sendAcquire2(*waiters.back(), daemon.port(), QStringLiteral("w%1").arg(i), 60));
        }
        QVERIFY(daemon.waitForLog(QStringLiteral("Waiting in line"), 5000, 0) >= 0);
        for (auto &waiter : waiters) {
            ParsedResponse grant;
            QVERIFY(waiter->readResponse(grant, 15000));
            QVERIFY2(bodyOf(grant).value(QStringLiteral("result")).toBool(), grant.body.constData());
            QVERIFY2(sinceIdle.elapsed() < 5000 + 2000, qPrintable(QString::number(sinceIdle.elapsed())));
        }
        QVERIFY(sinceIdle.elapsed() >= 4000);
        for (auto &holder : holders) {
            ParsedResponse ended;
            QVERIFY(holder->readResponse(ended));
            QCOMPARE(bodyOf(ended).value(QStringLiteral("reason")).toString(), QStringLiteral("harvested"));
        }
        QTRY_COMPARE(sampleValue(metricsOf(daemon.port()), "nivralic_releases_total{cause=\"harvested\"}"), 5.0);
        QTRY_COMPARE(sqlite(database, QStringLiteral("SELECT count(*) FROM sessions WHERE release_cause = 'harvested'")),
                     QStringList{QStringLiteral("5")});

        // A request denied for want of a seat wants one too: the longest
        // idle holder's seat is taken back for its next try. (Seats harvested
        // in the last 2 s count as on their way to a waiter.)
        QTest::qWait(2100);
        ParsedResponse answer;
        for (auto &waiter : waiters) {
            waiter->send(idleHeartbeat(waiter.get() == waiters.front().get() ? 3600 : 0));
            QVERIFY(waiter->readResponse(answer));
        }
        HttpClient denied;
        QVERIFY(sendAcquire2(denied, daemon.port(), QStringLiteral("late")));
        QVERIFY(denied.readResponse(answer));
        QCOMPARE(bodyOf(answer).value(QStringLiteral("reason")).toString(), QStringLiteral("all_taken"));
        QVERIFY(waiters.front()->readResponse(answer, 3000));
        QCOMPARE(bodyOf(answer).value(QStringLiteral("reason")).toString(), QStringLiteral("harvested"));
        HttpClient again;
        QVERIFY(sendAcquire2(again, daemon.port(), QStringLiteral("late")));
        QVERIFY(again.readResponse(answer));
        QVERIFY2(bodyOf(answer).value(QStringLiteral("result")).toBool(), answer.body.constData());
    }

    // The file is read again when it changes, written in place or renamed
    // over; seats taken before count under the new rules; a file that does
    // not read keeps the rules in force and says so on the page.
    void aChangedFileIsReadAgain()
    {
        Daemon daemon;
        const QString file = daemon.path(QStringLiteral("seats.policy"));
        writeFile(file, "MAX 2 * USER\n");
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 5)}, "policyFile=" + file.toUtf8() + "\n"));
        HttpClient first, second, third, dee;
        QCOMPARE(askAs(first, daemon.port(), QStringLiteral("cy")), QString());
        QCOMPARE(askAs(second, daemon.port(), QStringLiteral("cy")), QString());

        writeFile(file, "DENY * USER mallory\nMAX 1 * USER\n");
        QVERIFY(daemon.waitForLog(QStringLiteral("seats.policy: 2 rules")) >= 0);
        QCOMPARE(askAs(third, daemon.port(), QStringLiteral("cy")), QStringLiteral("Over a limit of the policy, line 2: MAX 1 * USER"));
        QCOMPARE(askAs(dee, daemon.port(), QStringLiteral("dee")), QString());

        // Replaced by a broken file the way deployment tools do: written aside, renamed over.
        writeFile(file + QStringLiteral(".new"), "MAX one * USER\n");
        QVERIFY(QFile::rename(file + QStringLiteral(".new"), file) || (QFile::remove(file) && QFile::rename(file + QStringLiteral(".new"), file)));
        const int brokenAt = daemon.waitForLog(QStringLiteral("Seat policy not read again"));
        QVERIFY(brokenAt >= 0);
        QVERIFY2(daemon.log().contains(QStringLiteral("stays in force: %1: line 1: 'one' is not a count from 1 up").arg(file)),
                 qPrintable(daemon.log()));
        QJsonObject policy = statusOf(daemon.port()).value(QStringLiteral("policy")).toObject();
        QCOMPARE(policy.value(QStringLiteral("rules")).toInt(), 2);
        QVERIFY(policy.value(QStringLiteral("lastError")).toString().endsWith(QStringLiteral("line 1: 'one' is not a count from 1 up")));
        QVERIFY(fetch(daemon.port(), "/").body.contains("the rules above stay in force"));
        HttpClient deeAgain;
        QCOMPARE(askAs(deeAgain, daemon.port(), QStringLiteral("dee")), QStringLiteral("Over a limit of the policy, line 2: MAX 1 * USER"));

        writeFile(file, "MAX 3 * USER\n");
        QVERIFY(daemon.waitForLog(QStringLiteral("seats.policy: 1 rule"), 5000, brokenAt) >= 0);
        policy = statusOf(daemon.port()).value(QStringLiteral("policy")).toObject();
        QVERIFY(policy.value(QStringLiteral("lastError")).isNull());
        // A reload reads it too, changed or not.
        const int reloadAt = daemon.log().size();
        daemon.sendSignal(SIGUSR1);
        QVERIFY(daemon.waitForLog(QStringLiteral("seats.policy: 1 rule"), 5000, reloadAt) >= 0);
    }

    void theCheckCommandAndABrokenFile()
    {
        Daemon daemon;
        const QString good = daemon.path(QStringLiteral("good.policy"));
        const QString bad = daemon.path(QStringLiteral("bad.policy"));
        writeFile(good, rules);
        writeFile(bad, QByteArray(rules).replace("MAX 1", "MAX one") + "RESERV 1 * USER ann\n");
        QString output;
        QCOMPARE(runDaemon({QStringLiteral("--check-policy"), good}, output), 0);
        QCOMPARE(output, good + QStringLiteral(": 3 rules\n"));
        // Every bad line at once.
        QCOMPARE(runDaemon({QStringLiteral("--check-policy"), bad}, output), 1);
        QVERIFY2(output.contains(bad + QStringLiteral(": line 4: 'one' is not a count from 1 up\n")), qPrintable(output));
        QVERIFY2(output.contains(bad + QStringLiteral(": line 6: 'RESERV' is not GROUP, HOST_GROUP, ALLOW, DENY, RESERVE, "
                                                      "MAX, LINGER, HARVEST or BORROW (did you mean RESERVE?)\n")),
                 qPrintable(output));

        daemon.writeConfig(0, false, QStringLiteral("127.0.0.1"), "policyFile=" + bad.toUtf8() + "\n");
        QDir().mkpath(daemon.licenseDir());
        QVERIFY(daemon.start());
        QCOMPARE(daemon.waitForExit(), 1);
        QVERIFY2(daemon.log().contains(QStringLiteral("'policyFile': %1: line 4: 'one' is not a count from 1 up").arg(bad)),
                 qPrintable(daemon.log()));
    }
};

QTEST_GUILESS_MAIN(TestPolicy)
#include "tst_policy.moc"
