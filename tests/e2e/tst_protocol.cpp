// The protocol's JSON Schemas (schemas/) hold for what the real daemon says:
// every kind of request a client sends and every kind of answer it gets, in
// both protocols, checked by Debian's python3-jsonschema.
#include "ClientTool.h"
#include "Daemon.h"
#include "HttpClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace {

// Goes to writeAdminToken, which also fills in the token file that the remove run hands to the
// client tool, so both sides work with the same token.
const QByteArray adminToken = "protocol-test-token";

// Runs the validator on items; its output, and whether all held.
bool validate(const QJsonArray &items, QString &output)
{
    QProcess validator;
    // Error output is merged in, so a Python traceback or a failed start of the script shows in
    // the text the failing check prints.
    validator.setProcessChannelMode(QProcess::MergedChannels);
    validator.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(NIVRA_SOURCE_DIR "/tests/support/validate-messages.py"),
                     QStringLiteral(NIVRA_SOURCE_DIR "/schemas")});
    validator.write(QJsonDocument(items).toJson());
    // Ends the script's standard input; a reader that waits for the end of its input would
    // otherwise hang until the time-out.
    validator.closeWriteChannel();
    // Also false when Python can't be started. The output is then left as the caller passed it, so
    // false with an empty output means that nothing was judged.
    if (!validator.waitForFinished(30000))
        return false;
    output = QString::fromUtf8(validator.readAll());
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return validator.exitStatus() == QProcess::NormalExit && validator.exitCode() == 0;
}

} // namespace

// One daemon serves the whole class. Messages are gathered in m_items while the clients talk to
// it, and go to the validator in a single run at the end of everyMessageFitsItsSchema; the
// data-driven test after it needs no daemon.
class TestProtocol : public QObject {
    Q_OBJECT

private:
    Daemon m_daemon;
    QString m_tokenFile;
    QJsonArray m_items;

    // One message for the validator.
    void keep(const QString &name, const char *schema, const QJsonObject &message)
    {
        m_items.append(QJsonObject{{"name", name}, {"schema", QLatin1String(schema)}, {"message", message}});
    }

    // Sends a request on client and keeps it and its answer; the answer.
    QJsonObject exchange(HttpClient &client, const QString &name, const QByteArray &path, const QJsonObject &request,
                         const char *requestSchema, const char *answerSchema)
    {
        // Kept before sending, so the request is recorded even when no answer comes. An empty
        // object returned means no answer, or one that is not a JSON object; callers test for that
        // or compare a member of it.
        keep(name + ", request", requestSchema, request);
        client.send(httpRequest("POST", path, QJsonDocument(request).toJson(QJsonDocument::Compact)));
        ParsedResponse response;
        if (!client.readResponse(response))
            return {};
        const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
        keep(name, answerSchema, answer);
        return answer;
    }

    QJsonObject acquire(HttpClient &client, const QString &name, const char *protocol, const QString &product,
                        const QJsonObject &extra, const char *answerSchema)
    {
        // Makes the connection itself, so each acquire needs a client of its own. Without a
        // connection nothing is kept, and the total checked at the end falls short.
        if (!client.connectTo(m_daemon.port()))
            return {};
        QJsonObject body = QJsonDocument::fromJson(acquireBody(product, "1")).object();
        body.insert("protocol", QLatin1String(protocol));
        // insert replaces a member that is already there, so extra can override the defaults of
        // acquireBody as well as add to them.
        for (auto member = extra.begin(); member != extra.end(); ++member)
            body.insert(member.key(), member.value());
        return exchange(client, name, "/licenses/acquire", body, "acquire-request.schema.json", answerSchema);
    }

private slots:
    void initTestCase()
    {
        const QByteArray admin = m_daemon.writeAdminToken(adminToken, m_tokenFile);
        const QString policy = m_daemon.path(QStringLiteral("seats.policy"));
        // Only BOR-1 may be lent. The later borrow of Two depends on this to be refused by the
        // policy, not for want of a seat.
        writeFile(policy, "BORROW 1h license:BOR-1\n");
        QJsonObject lent = licenseEntity("BOR-1", "Bor", "1", 1);
        lent.insert("maxBorrow", "1d");
        // The seat counts matter: One has a single seat, so a second client is denied, while Two
        // has a seat to spare, so its denials must come from another rule. Old expired in 2020 and
        // is refused because of expiredLicenses=refuse.
        QVERIFY(m_daemon.launch({licenseEntity("ONE-1", "One", "1", 1), licenseEntity("TWO-1", "Two", "1", 2),
                                 licenseEntity("OLD-1", "Old", "1", 1, "2020-01-01"), lent},
                                admin + "expiredLicenses=refuse\npolicyFile=" + policy.toUtf8() + "\nusageDatabase="
                                    + m_daemon.path(QStringLiteral("usage.db")).toUtf8() + "\n"));
    }

    void everyMessageFitsItsSchema()
    {
        // Protocol 1: a resumable grant, its heartbeat, a denial, the release.
        HttpClient first, late;
        // The clients live until the end of the test, since a closed connection can give up its
        // seat. Here first holds the only seat of One, which makes the denial of late certain.
        QVERIFY(!acquire(first, "grant 1", "1", "One", {{"resumable", true}, {"user", "ann"}, {"host", "ws-1"}},
                         "grant.schema.json")
                     .isEmpty());
        QVERIFY(!exchange(first, "heartbeat", "/", {{"heartbeat", true}}, "heartbeat-request.schema.json",
                          "heartbeat-answer.schema.json")
                     .isEmpty());
        QVERIFY(!acquire(late, "denial 1", "1", "One", {{"wait", 0}}, "denial.schema.json").isEmpty());
        // Frees the only seat of One again; the protocol 2 grant below needs it.
        QVERIFY(!exchange(first, "released", "/", {{"release", true}}, "heartbeat-request.schema.json",
                          "released.schema.json")
                     .isEmpty());

        // Protocol 2: a grant, the denials it names, a malformed acquire.
        HttpClient holder, full, none, old, token, malformed;
        // The holder keeps this seat to the end, so the next request for One is answered with
        // all_taken.
        const QJsonObject grant = acquire(holder, "grant 2", "2", "One", {{"resumable", true}}, "grant.schema.json");
        QVERIFY(!grant.isEmpty());
        QCOMPARE(acquire(full, "all_taken", "2", "One", {}, "denial.schema.json").value("reason"), "all_taken");
        QCOMPARE(acquire(none, "no_license", "2", "None", {}, "denial.schema.json").value("reason"), "no_license");
        QCOMPARE(acquire(old, "expired", "2", "Old", {}, "denial.schema.json").value("reason"), "expired");
        QCOMPARE(acquire(token, "resume_refused", "2", "One", {{"resumeToken", "forged"}}, "denial.schema.json")
                     .value("reason"),
                 "resume_refused");
        QVERIFY(malformed.connectTo(m_daemon.port()));
        // Sent by hand because exchange would keep the request too, and this one lacks members
        // that acquire-request.schema.json requires, such as the session token. Only the answer is
        // kept.
        malformed.send(httpRequest("POST", "/licenses/acquire", R"({"protocol": "2", "product": "One"})"));
        ParsedResponse response;
        QVERIFY(malformed.readResponse(response));
        keep("malformed", "malformed-request.schema.json", QJsonDocument::fromJson(response.body).object());

        // The server ends a lease: its last answer, then the holder held off.
        HttpClient removed, heldOff;
        QVERIFY(!acquire(removed, "grant to remove", "2", "Two", {{"user", "bo"}, {"host", "ws-2"}},
                         "grant.schema.json")
                     .isEmpty());
        const ClientRun run = runClient({"remove", QStringLiteral("127.0.0.1:%1").arg(m_daemon.port()), "--user",
                                         "bo", "--hold-off", "60", "--token-file", m_tokenFile});
        QVERIFY2(run.output.startsWith(QStringLiteral("1 lease removed")), qPrintable(run.output));
        // This client has sent nothing since its acquire: the message read here is one the server
        // sends unasked when the lease is removed.
        QVERIFY(removed.readResponse(response));
        keep("lease ended", "lease-ended.schema.json", QJsonDocument::fromJson(response.body).object());
        // Same user and host as the removed lease, within the 60 of the hold-off. Two still has
        // free seats, so only the hold-off can be the reason.
        QCOMPARE(acquire(heldOff, "held_off", "2", "Two", {{"user", "bo"}, {"host", "ws-2"}}, "denial.schema.json")
                     .value("reason"),
                 "held_off");

        // A borrowed seat, a borrow the policy refuses, and the returns.
        HttpClient borrower, notLent, giver, again;
        const QJsonObject borrowed = acquire(borrower, "borrow grant", "2", "Bor", {{"borrow", 600}}, "grant.schema.json");
        QVERIFY(borrowed.contains("borrowCertificate"));
        QCOMPARE(acquire(notLent, "borrow_not_allowed", "2", "Two", {{"borrow", 600}}, "denial.schema.json").value("reason"),
                 "borrow_not_allowed");
        // The same certificate is handed in twice, on two connections: the first gives the seat
        // back, the second finds it already returned. Both kinds of answer must fit one schema.
        for (HttpClient *client : {&giver, &again}) {
            QVERIFY(client->connectTo(m_daemon.port()));
            client->send(httpRequest("POST", "/licenses/return",
                                     QJsonDocument(QJsonObject{{"borrowCertificate", borrowed.value("borrowCertificate")}})
                                         .toJson(QJsonDocument::Compact)));
            QVERIFY(client->readResponse(response));
            keep(client == &giver ? "returned" : "not returned", "return-answer.schema.json",
                 QJsonDocument::fromJson(response.body).object());
        }

        QString output;
        QVERIFY2(validate(m_items, output), qPrintable(output));
        // Guards against a message silently left out: 13 exchanges keep a request and an answer
        // each, 26 in all, and the malformed answer, the ended lease and the two returns add 4.
        // Adding a step above means changing this number.
        QCOMPARE(m_items.size(), 30);
    }

    // The schemas are strict enough to catch a changed answer.
    void schemasRefuseWhatTheServerNeverSays_data()
    {
        // Each row pairs a schema with a message it must refuse, and the test below runs once per
        // row, so a new case needs only a new row here.
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QJsonObject>("message");
        QTest::newRow("grant without license")
            << "grant.schema.json" << QJsonObject{{"result", true}, {"sessionToken", "t"}};
        QTest::newRow("lease id without time-out")
            << "grant.schema.json"
            << QJsonObject{{"result", true}, {"sessionToken", "t"}, {"lease", "0123456789ab"},
                           {"license", QJsonObject{{"id", "A"}, {"product", "P"}, {"version", "1"}, {"count", 1},
                                                   {"issueDate", ""}, {"expirationDate", ""},
                                                   {"pricingType", ""}, {"runType", ""}}}};
        QTest::newRow("unknown reason") << "denial.schema.json"
                                        << QJsonObject{{"result", false}, {"message", "m"}, {"sessionToken", "t"},
                                                       {"reason", "busy"}};
        QTest::newRow("heartbeat false without reason")
            << "lease-ended.schema.json" << QJsonObject{{"heartbeat", false}, {"message", "m"}};
        QTest::newRow("acquire without session token")
            << "acquire-request.schema.json"
            << QJsonObject{{"protocol", "2"}, {"product", "P"}, {"version", "1"}, {"releaseDate", "2026-01-01"}};
    }

    void schemasRefuseWhatTheServerNeverSays()
    {
        QFETCH(QString, schema);
        QFETCH(QJsonObject, message);
        QString output;
        QVERIFY(!validate({QJsonObject{{"name", "wrong"}, {"schema", schema}, {"message", message}}}, output));
        // A false from validate could also come from a script that failed to run. The output must
        // therefore open with the item's name and schema, for example "wrong (denial.schema.json):
        // ", which shows that the schema did the refusing.
        QVERIFY2(output.startsWith(QStringLiteral("wrong (") + schema + "): "), qPrintable(output));
    }
};

// Runs the tests with an event loop but no display, which is enough for sockets and child
// processes.
QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
