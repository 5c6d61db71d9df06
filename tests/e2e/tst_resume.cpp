// Resumable leases on a machine alone: a lost connection keeps the seat for
// its holder, a token takes it over once, and a restart gives every holder
// its seat back before any newcomer.
#include "ClientTool.h"
#include "Daemon.h"
#include "HttpClient.h"
#include "LeaseHolder.h"
#include "LicenseFiles.h"
#include "MetricsText.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

const QString product = QStringLiteral("Vesk");
const QString version = QStringLiteral("5.1");

// Sends an acquire for Vesk 5.1 as user ann with extra members on a new
// connection, and returns the answer; an empty object when none came.
QJsonObject ask(HttpClient &client, quint16 port, const QJsonObject &extra, const QString &user = QStringLiteral("ann"))
{
    QJsonObject body = QJsonDocument::fromJson(acquireBody(product, version)).object();
    body.insert(QStringLiteral("user"), user);
    body.insert(QStringLiteral("host"), QStringLiteral("ws-") + user);
    for (auto member = extra.begin(); member != extra.end(); ++member)
        body.insert(member.key(), member.value());
    ParsedResponse response;
    if (!client.connectTo(port))
        return {};
    client.send(httpRequest("POST", "/licenses/acquire", QJsonDocument(body).toJson(QJsonDocument::Compact)));
    if (!client.readResponse(response))
        return {};
    return QJsonDocument::fromJson(response.body).object();
}

QString tokenOf(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("resumeToken")).toString();
}

QString messageOf(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("message")).toString();
}

QJsonObject resumeWith(const QString &token)
{
    return {{QStringLiteral("resumeToken"), token}};
}

const QJsonObject resumable{{QStringLiteral("resumable"), true}};

// Starts daemon with a journal in its own folder, the resume key beside it,
// on a port it keeps when it starts again.
bool launchWithJournal(Daemon &daemon, int seats)
{
    daemon.writeConfig(freePort(), false, QStringLiteral("127.0.0.1"),
                       "usageDatabase=" + daemon.path(QStringLiteral("usage.db")).toUtf8() + "\n");
    daemon.writeLicenseFile(QStringLiteral("licenses.lic"), {licenseEntity("L", product, "5.", seats)});
    return daemon.start() && daemon.waitForListening();
}

} // namespace

class TestResume : public QObject {
    Q_OBJECT

private slots:
    void aLostConnectionKeepsTheSeatForItsHolder();
    void eachTokenTakesTheSeatOnce();
    void aWithdrawnLicenseIsNotResumed();
    void anAdministratorRemovesAKeptSeat();
    void aTokenExpiresWithTheWindow();
    void aRestartGivesTheHoldersTheirSeatsBack_data();
    void aRestartGivesTheHoldersTheirSeatsBack();
    void theClientToolHoldsItsSeatAcrossARestart();
};

// Only a client that asks gets a token; a lost connection keeps its seat from
// a newcomer, and the token takes it over on a new one. A lease still running
// is taken over too: its connection may be gone without a word yet.
void TestResume::aLostConnectionKeepsTheSeatForItsHolder()
{
    Daemon daemon;
    QVERIFY(launchWithJournal(daemon, 1));
    {
        HttpClient plain;
        const QJsonObject grant = ask(plain, daemon.port(), {});
        QCOMPARE(grant.value(QStringLiteral("result")).toBool(), true);
        QVERIFY(!grant.contains(QStringLiteral("resumeToken")));
    }
    QVERIFY(daemon.waitForLog(QStringLiteral("Release seat")) >= 0);

    HttpClient first;
    const QString token = tokenOf(ask(first, daemon.port(), resumable));
    QVERIFY(!token.isEmpty());
    first.close();
    QVERIFY(daemon.waitForLog(QStringLiteral("for its holder to resume lease")) >= 0);
    const QString allTaken = QStringLiteral("All relevant licenses for Vesk of version 5.1 are already taken.");
    HttpClient newcomer;
    QCOMPARE(messageOf(ask(newcomer, daemon.port(), {}, QStringLiteral("bob"))), allTaken);

    HttpClient second;
    const QJsonObject resumed = ask(second, daemon.port(), resumeWith(token));
    QCOMPARE(resumed.value(QStringLiteral("result")).toBool(), true);
    const QString next = tokenOf(resumed);
    QVERIFY(!next.isEmpty() && next != token);
    QVERIFY(daemon.waitForLog(QStringLiteral("Resume seat from license 'L'")) >= 0);
    QCOMPARE(statusOf(daemon.port()).value(QStringLiteral("clients")).toArray().size(), 1);
    const QByteArray metrics = metricsOf(daemon.port());
    QCOMPARE(sampleValue(metrics, "nivralic_leases_kept_total"), 1.0);
    QCOMPARE(sampleValue(metrics, "nivralic_resumes_total"), 1.0);

    // second's connection still stands: the third takes the lease over and second's ends.
    HttpClient third;
    QCOMPARE(ask(third, daemon.port(), resumeWith(next)).value(QStringLiteral("result")).toBool(), true);
    QVERIFY(second.waitForClose());
    HttpClient secondNewcomer;
    QCOMPARE(messageOf(ask(secondNewcomer, daemon.port(), {}, QStringLiteral("bob"))), allTaken);

    // A release said is final: the seat is free at once and the token is spent.
    third.send(httpRequest("POST", "/licenses/heartbeat", R"({"release": true})"));
    ParsedResponse released;
    QVERIFY(third.readResponse(released));
    QCOMPARE(QJsonDocument::fromJson(released.body).object().value(QStringLiteral("released")).toBool(), true);
    QVERIFY(third.waitForClose());
    HttpClient late;
    QVERIFY(messageOf(ask(late, daemon.port(), resumeWith(next))).contains(QLatin1String("was given back")));
    HttpClient bob;
    QCOMPARE(ask(bob, daemon.port(), {}, QStringLiteral("bob")).value(QStringLiteral("result")).toBool(), true);
}

// Replayed, altered, signed by another server, or shown by another user: refused.
void TestResume::eachTokenTakesTheSeatOnce()
{
    Daemon daemon;
    QVERIFY(launchWithJournal(daemon, 2));
    Daemon other;
    QVERIFY(launchWithJournal(other, 2));
    HttpClient elsewhere;
    const QString foreign = tokenOf(ask(elsewhere, other.port(), resumable));

    HttpClient first;
    const QString token = tokenOf(ask(first, daemon.port(), resumable));
    first.close();
    HttpClient second;
    QCOMPARE(ask(second, daemon.port(), resumeWith(token)).value(QStringLiteral("result")).toBool(), true);

    QString altered = token;
    altered[altered.size() - 2] = altered.at(altered.size() - 2) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const QString payloadOnly = token.left(token.indexOf(QLatin1Char('.')));
    const QString notValid = QStringLiteral("The resume token is not valid.");
    const QString otherProduct = QStringLiteral("The resume token was issued for another product or version.");
    const struct {
        QString token;
        QString user;
        QString refusal;
        QJsonObject asked;
    } cases[] = {
        {token, QStringLiteral("ann"), QStringLiteral("The resume token was used already."), {}},
        {altered, QStringLiteral("ann"), notValid, {}},
        {payloadOnly, QStringLiteral("ann"), notValid, {}},
        {foreign, QStringLiteral("ann"), notValid, {}},
        {QStringLiteral("not-a-token"), QStringLiteral("ann"), notValid, {}},
        // The decoder would read these as the token: only the text issued counts.
        {token + QStringLiteral("=="), QStringLiteral("ann"), notValid, {}},
        {token + QStringLiteral(" "), QStringLiteral("ann"), notValid, {}},
        {token, QStringLiteral("mallory"), QStringLiteral("The resume token was issued to another user or host."), {}},
        {token, QStringLiteral("ann"), otherProduct, {{QStringLiteral("product"), QStringLiteral("Qoro")}}},
        {token, QStringLiteral("ann"), otherProduct, {{QStringLiteral("version"), QStringLiteral("6.0")}}},
    };
    for (const auto &refused : cases) {
        HttpClient client;
        QJsonObject extra = refused.asked;
        extra.insert(QStringLiteral("resumeToken"), refused.token);
        const QJsonObject answer = ask(client, daemon.port(), extra, refused.user);
        QCOMPARE(answer.value(QStringLiteral("result")).toBool(), false);
        QCOMPARE(messageOf(answer), refused.refusal);
    }
    // The holder that resumed still holds the seat.
    second.send(httpRequest("POST", "/licenses/heartbeat", R"({"heartbeat": true})"));
    ParsedResponse heartbeat;
    QVERIFY(second.readResponse(heartbeat));
    QVERIFY(heartbeat.body.contains("\"heartbeat\": true"));
    QVERIFY(daemon.log().contains(QLatin1String("reason: The resume token was used already.")));
}

// A seat kept for a license that a reload withdrew serves no one: the resume
// is refused and the seat goes back, so the license put back starts free.
void TestResume::aWithdrawnLicenseIsNotResumed()
{
    Daemon daemon;
    QVERIFY(daemon.launch({licenseEntity("L", product, "5.", 1)}));
    HttpClient first;
    const QString token = tokenOf(ask(first, daemon.port(), resumable));
    QVERIFY(!token.isEmpty());
    first.close();
    QVERIFY(daemon.waitForLog(QStringLiteral("for its holder to resume lease")) >= 0);
    int from = daemon.log().size();
    QVERIFY(QFile::remove(daemon.licenseDir() + QStringLiteral("/licenses.lic")));
    daemon.sendSignal(SIGUSR1);
    QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 0 licenses"), 5000, from) >= 0);

    HttpClient late;
    QCOMPARE(messageOf(ask(late, daemon.port(), resumeWith(token))),
             QStringLiteral("The seat of the resume token was given back."));
    QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'L'"), 5000, from) >= 0);
    from = daemon.log().size();
    daemon.writeLicenseFile(QStringLiteral("licenses.lic"), {licenseEntity("L", product, "5.", 1)});
    daemon.sendSignal(SIGUSR1);
    QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 1 licenses"), 5000, from) >= 0);
    HttpClient bob;
    QCOMPARE(ask(bob, daemon.port(), {}, QStringLiteral("bob")).value(QStringLiteral("result")).toBool(), true);
}

// An administrator's removal reaches a seat kept for its holder: it goes
// back at once, and the token is spent.
void TestResume::anAdministratorRemovesAKeptSeat()
{
    Daemon daemon;
    const QString tokens = daemon.path(QStringLiteral("admin.tokens"));
    writeFile(tokens, "ops:s3cret-token-for-tests\n");
    QVERIFY(QFile::setPermissions(tokens, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(daemon.launch({licenseEntity("L", product, "5.", 1)},
                          "adminTokenFile=" + tokens.toUtf8() + "\nadminAllow=127.0.0.1\n"));
    HttpClient first;
    const QString token = tokenOf(ask(first, daemon.port(), resumable));
    const QJsonArray clients = statusOf(daemon.port()).value(QStringLiteral("clients")).toArray();
    const QString lease = clients.at(0).toObject().value(QStringLiteral("leaseId")).toString();
    QVERIFY(!lease.isEmpty());
    first.close();
    QVERIFY(daemon.waitForLog(QStringLiteral("for its holder to resume lease")) >= 0);

    HttpClient admin;
    QVERIFY(admin.connectTo(daemon.port()));
    const QByteArray body = R"({"lease": ")" + lease.toUtf8() + R"("})";
    admin.send("POST /admin/leases/remove HTTP/1.1\r\nAuthorization: Bearer s3cret-token-for-tests\r\n"
               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    ParsedResponse removal;
    QVERIFY(admin.readResponse(removal));
    QCOMPARE(QJsonDocument::fromJson(removal.body).object().value(QStringLiteral("removed")).toArray().size(), 1);
    HttpClient bob;
    QCOMPARE(ask(bob, daemon.port(), {}, QStringLiteral("bob")).value(QStringLiteral("result")).toBool(), true);
    HttpClient late;
    QCOMPARE(ask(late, daemon.port(), resumeWith(token)).value(QStringLiteral("result")).toBool(), false);
}

void TestResume::aTokenExpiresWithTheWindow()
{
    Daemon daemon;
    QVERIFY(daemon.launch({licenseEntity("L", product, "5.", 1)}, "resumeWindow=1\n"));
    HttpClient first;
    const QString token = tokenOf(ask(first, daemon.port(), resumable));
    QVERIFY(!token.isEmpty()); // without a journal, a key of the process's own
    first.close();
    QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'L'"), 5000) >= 0);
    HttpClient late;
    QCOMPARE(messageOf(ask(late, daemon.port(), resumeWith(token))),
             QStringLiteral("The resume token expired: its seat waited 1 s for its holder and went back."));
    HttpClient bob;
    QCOMPARE(ask(bob, daemon.port(), {}, QStringLiteral("bob")).value(QStringLiteral("result")).toBool(), true);
}

void TestResume::aRestartGivesTheHoldersTheirSeatsBack_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("stop and start") << int(SIGTERM);
    QTest::newRow("restart in place") << int(SIGHUP);
}

// 5 of 5 seats out to resumable leases and 15 newcomers asking every half
// second: after the restart every holder has its seat back, none a newcomer.
void TestResume::aRestartGivesTheHoldersTheirSeatsBack()
{
    QFETCH(int, signalNumber);
    constexpr int seats = 5;
    Daemon daemon;
    QVERIFY(launchWithJournal(daemon, seats));
    QList<LeaseHolder *> holders;
    QList<LeaseHolder *> newcomers;
    int newcomerGrants = 0;
    for (int i = 0; i < 20; ++i) {
        auto *holder = new LeaseHolder({daemon.port()}, 0, product, version, this);
        (i < seats ? holders : newcomers) << holder;
        holder->setResumable(i < seats);
        if (i >= seats)
            connect(holder, &LeaseHolder::granted, this, [&newcomerGrants] { ++newcomerGrants; });
    }
    for (LeaseHolder *holder : qAsConst(holders))
        holder->want();
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(holders.begin(), holders.end(), [](LeaseHolder *h) { return h->holds(); }),
                             5000);
    for (LeaseHolder *newcomer : qAsConst(newcomers))
        newcomer->want();
    QTest::qWait(1000);

    const int from = daemon.log().size();
    daemon.sendSignal(signalNumber);
    if (signalNumber == SIGTERM) {
        QCOMPARE(daemon.waitForExit(), 0);
        QVERIFY(daemon.start());
    }
    QVERIFY(daemon.waitForLog(QStringLiteral("Keeping 5 of the 5 seats out at the last stop"), 10000, from) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(holders.begin(), holders.end(), [](LeaseHolder *h) { return h->holds(); }),
                             10000);
    QTest::qWait(1000);
    QCOMPARE(newcomerGrants, 0);
    for (LeaseHolder *holder : qAsConst(holders))
        QVERIFY2(holder->lastResumeMs() >= 0, "the seat was resumed, not granted anew");
    qDeleteAll(holders);
    qDeleteAll(newcomers);
}

// The first server listed is down: the tool takes its seat from the second,
// keeps it across that server's restart, and gives it back at once at the end.
void TestResume::theClientToolHoldsItsSeatAcrossARestart()
{
    Daemon daemon;
    QVERIFY(launchWithJournal(daemon, 1));
    const QString servers = QStringLiteral("127.0.0.1:%1,127.0.0.1:%2").arg(freePort()).arg(daemon.port());
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(clientToolPath(), {QStringLiteral("acquire"), QStringLiteral("--server"), servers,
                                    QStringLiteral("--resumable"), QStringLiteral("--interval"), QStringLiteral("0.2"),
                                    QStringLiteral("--hold"), QStringLiteral("6"), product, version});
    // The grant is logged before it is sent: stopped in between, the
    // server never answers the acquire. Stopped once the tool has its seat.
    QString printed;
    QTRY_VERIFY2_WITH_TIMEOUT((printed += QString::fromUtf8(client.readAll())).contains(QLatin1String("granted:")),
                              qPrintable(printed), 10000);
    daemon.sendSignal(SIGTERM);
    QCOMPARE(daemon.waitForExit(), 0);
    QVERIFY(daemon.start());
    QVERIFY2(daemon.waitForLog(QStringLiteral("Resume seat from license 'L'"), 10000) >= 0,
             qPrintable(printed + QString::fromUtf8(client.readAll())));
    QVERIFY(client.waitForFinished(15000));
    printed += QString::fromUtf8(client.readAll());
    QCOMPARE(client.exitCode(), 0);
    QVERIFY2(printed.contains(QLatin1String("granted: license L")) && printed.contains(QLatin1String("resumed on"))
                 && printed.endsWith(QLatin1String("released\n")),
             qPrintable(printed));
    HttpClient bob;
    QCOMPARE(ask(bob, daemon.port(), {}, QStringLiteral("bob")).value(QStringLiteral("result")).toBool(), true);
}

QTEST_GUILESS_MAIN(TestResume)
#include "tst_resume.moc"
