// Waiting in line for a seat in the running daemon: waiters served in the
// order they came as seats free, one that leaves, one whose wait ends in a
// denial, a full line, and what the page, the metrics and the log show.
#include "ClientTool.h"
#include "Daemon.h"
#include "HttpClient.h"
#include "LicenseFiles.h"
#include "MetricsText.h"
#include "SqliteShell.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

// Sends an acquire for Vesk 5.1 as user, waiting up to waitSeconds; reads nothing.
void ask(HttpClient &client, quint16 port, const QString &user, int waitSeconds)
{
    QVERIFY(sendAcquireAs(client, port, QStringLiteral("Vesk"), QStringLiteral("5.1"), user, QStringLiteral("ws-") + user,
                          waitSeconds));
}

// "user:position" for each waiter on the status, in the order listed.
QStringList waitingOf(quint16 port)
{
    QStringList waiting;
    for (const QJsonValue &entry : statusOf(port).value(QStringLiteral("waiting")).toArray())
        waiting << QStringLiteral("%1:%2").arg(entry[QStringLiteral("user")].toString()).arg(entry[QStringLiteral("position")].toInt());
    return waiting;
}

const QString allTaken = QStringLiteral("All relevant licenses for Vesk of version 5.1 are already taken.");

} // namespace

class TestQueue : public QObject {
    Q_OBJECT

private slots:
    void waitersAreServedInArrivalOrder()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 1)}));
        HttpClient holder;
        ask(holder, daemon.port(), QStringLiteral("ann"), 0);
        QCOMPARE(seatAnswer(holder), QString());

        // One after another, so that the order of arrival is known.
        HttpClient bob, cy, dee;
        int logAt = 0;
        for (auto [client, user] : {std::pair{&bob, "bob"}, {&cy, "cy"}, {&dee, "dee"}}) {
            ask(*client, daemon.port(), QLatin1String(user), 30);
            logAt = daemon.waitForLog(QStringLiteral("Waiting in line for Vesk 5.1"), 5000, logAt + 1);
            QVERIFY(logAt >= 0);
        }
        QCOMPARE(waitingOf(daemon.port()), (QStringList{"bob:1", "cy:2", "dee:3"}));
        QVERIFY(fetch(daemon.port(), "/").body.contains("ws-cy"));
        const QString address = QStringLiteral("127.0.0.1:%1").arg(daemon.port());
        const ClientRun status = runClient({QStringLiteral("status"), address});
        QVERIFY2(status.output.contains(QStringLiteral("3 waiting")) && status.output.contains(QStringLiteral("ws-dee")),
                 qPrintable(status.output));
        QCOMPARE(sampleValue(metricsOf(daemon.port()), "nivralic_queue_length{license=\"L\",product=\"Vesk\"}"), 3.0);

        // A newcomer that does not wait is denied while others wait.
        HttpClient newcomer;
        ask(newcomer, daemon.port(), QStringLiteral("eve"), 0);
        QCOMPARE(seatAnswer(newcomer), allTaken);

        // cy leaves the line; the seats go to bob, then dee.
        cy.close();
        QVERIFY(daemon.waitForLog(QStringLiteral("after"), 5000) >= 0);
        QVERIFY(daemon.waitForLog(QStringLiteral(": left")) >= 0);
        QCOMPARE(waitingOf(daemon.port()), (QStringList{"bob:1", "dee:2"}));
        holder.close();
        QCOMPARE(seatAnswer(bob), QString());
        QCOMPARE(seatAnswer(dee, 300), QStringLiteral("no answer"));
        bob.close();
        QCOMPARE(seatAnswer(dee), QString());
        QVERIFY(waitingOf(daemon.port()).isEmpty());

        // The client tool waits in line too.
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(clientToolPath(), {QStringLiteral("acquire"), address, QStringLiteral("Vesk"), QStringLiteral("5.1"),
                                      QStringLiteral("--wait"), QStringLiteral("30"), QStringLiteral("--hold"), QStringLiteral("0")});
        logAt = daemon.waitForLog(QStringLiteral("Waiting in line for Vesk 5.1"), 5000, logAt + 1);
        QVERIFY(logAt >= 0);
        dee.close();
        QVERIFY(tool.waitForFinished(10000));
        const QString toolOutput = QString::fromUtf8(tool.readAll());
        QCOMPARE(tool.exitCode(), 0);
        QVERIFY2(toolOutput.contains(QStringLiteral("waiting up to 30 s in line")) && toolOutput.contains(QStringLiteral("granted: license L")),
                 qPrintable(toolOutput));

        const QByteArray metrics = metricsOf(daemon.port());
        QCOMPARE(sampleValue(metrics, "nivralic_queue_length{license=\"L\",product=\"Vesk\"}"), 0.0);
        QCOMPARE(sampleValue(metrics, "nivralic_queue_wait_seconds_count{outcome=\"granted\"}"), 3.0);
        QCOMPARE(sampleValue(metrics, "nivralic_queue_wait_seconds_count{outcome=\"left\"}"), 1.0);

        // Waiters do not hold up a stop.
        HttpClient last, waiting;
        ask(last, daemon.port(), QStringLiteral("fay"), 0);
        QCOMPARE(seatAnswer(last), QString());
        ask(waiting, daemon.port(), QStringLiteral("gus"), 600);
        QVERIFY(daemon.waitForLog(QStringLiteral("Waiting in line for Vesk 5.1"), 5000, logAt + 1) >= 0);
        daemon.sendSignal(SIGTERM);
        QCOMPARE(daemon.waitForExit(), 0);
        QVERIFY(waiting.waitForClose());
    }

    void aWaitEndsInADenialAndTheLineHasAnEnd()
    {
        Daemon daemon;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 1)},
                              "maxQueueLength=1\nmaxQueueWait=1\nusageDatabase=" + database.toUtf8() + "\n"));
        HttpClient holder;
        ask(holder, daemon.port(), QStringLiteral("ann"), 0);
        QCOMPARE(seatAnswer(holder), QString());

        // Asked for a minute, waits the server's longest: a second.
        HttpClient bob;
        ask(bob, daemon.port(), QStringLiteral("bob"), 60);
        QVERIFY(daemon.waitForLog(QStringLiteral("Waiting in line")) >= 0);
        HttpClient cy;
        ask(cy, daemon.port(), QStringLiteral("cy"), 60);
        QCOMPARE(seatAnswer(cy), QStringLiteral("No seat for Vesk of version 5.1 is free, and the queue is full."));
        QElapsedTimer waited;
        waited.start();
        QCOMPARE(seatAnswer(bob), allTaken);
        QVERIFY2(waited.elapsed() < 30000, qPrintable(QString::number(waited.elapsed())));
        QVERIFY(daemon.waitForLog(QStringLiteral(": denied")) >= 0);
        const QByteArray metrics = metricsOf(daemon.port());
        QCOMPARE(sampleValue(metrics, "nivralic_denials_total{reason=\"queue_full\",product=\"Vesk\"}"), 1.0);
        QCOMPARE(sampleValue(metrics, "nivralic_queue_wait_seconds_count{outcome=\"denied\"}"), 1.0);
        // The journal has the wait, and the two denials.
        QVERIFY(QTest::qWaitFor([&] { return !sqlite(database, QStringLiteral("SELECT 1 FROM waits WHERE left_at IS NOT NULL")).isEmpty(); }));
        QCOMPARE(sqlite(database, QStringLiteral("SELECT user, outcome, left_at - queued_at BETWEEN 900 AND 30000 FROM waits")),
                 QStringList{"bob|denied|1"});
        QVERIFY(QTest::qWaitFor([&] { return sqlite(database, QStringLiteral("SELECT reason FROM denials")).size() == 2; }));
        QCOMPARE(sqlite(database, QStringLiteral("SELECT user, reason FROM denials ORDER BY id")),
                 (QStringList{"cy|queue_full", "bob|all_taken"}));
    }
};

QTEST_GUILESS_MAIN(TestQueue)
#include "tst_queue.moc"
