// The seat policy in the running daemon: a network kept out, a cap per
// user, a reservation for a group, each refusal naming its rule; the check
// command; and a broken file that stops the start.
#include "Daemon.h"
#include "HttpClient.h"
#include "LicenseFiles.h"
#include "MetricsText.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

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
        QVERIFY2(output.contains(bad + QStringLiteral(": line 6: 'RESERV' is not GROUP, HOST_GROUP, ALLOW, DENY, RESERVE "
                                                      "or MAX (did you mean RESERVE?)\n")),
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
