/*
 * Checks both directions of the lease's JSON: the parsers that turn acquire and heartbeat bodies
 * into request objects, and the builders of the answers. A parser returns whether the body was
 * accepted, fills the request passed to it and, on refusal, an error text; the tables pair bodies
 * with that text, and an empty one stands for success. The answers are compared byte for byte,
 * with indentation, key order and final line break, together with the headers that tell a client
 * whether the connection stays open. Everything runs on values in memory.
 */
#include "lease/LeaseRequests.h"
#include "lease/LeaseResponses.h"

#include <QJsonDocument>
#include <QTest>

using namespace LicenseServer;

class TestLeaseMessages : public QObject {
    Q_OBJECT

private slots:
    void parsesAcquire_data()
    {
        // The product and releaseDate columns count for accepted bodies only; rows with an error
        // fill them with placeholders.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("product");
        QTest::addColumn<QDate>("releaseDate");
        // The members shared by several rows, without the closing brace, so that a row can put its
        // own members in front and add the brace itself.
        const QByteArray rest = R"("protocol":"1","version":"3.1","releaseDate":"2026-02-03","sessionToken":"t")";
        QTest::newRow("complete") << QByteArray(R"({"product":"P",)" + rest + "}") << "" << "P" << QDate(2026, 2, 3);
        // A member has to be present, but one of the wrong type is not refused: the number 5 reads
        // as an empty product.
        QTest::newRow("product as number") << QByteArray(R"({"product":5,)" + rest + "}") << "" << "" << QDate(2026, 2, 3);
        // There is no month 13, so the date comes out null while the request is still accepted.
        QTest::newRow("impossible date")
            << QByteArray(R"({"protocol":"1","product":"P","version":"3","releaseDate":"2020-13-45","sessionToken":"t"})")
            << "" << "P" << QDate();
        // Two members are missing and the error names version: the first gap found is reported,
        // and version is looked for before sessionToken. The rows below fix more of that order,
        // protocol before product and releaseDate before sessionToken.
        QTest::newRow("no version nor token")
            << QByteArray(R"({"protocol":"1","product":"P","releaseDate":""})") << "Json does not contain 'version'" << "" << QDate();
        QTest::newRow("no protocol") << QByteArray(R"({"product":"P"})") << "Json does not contain 'protocol'" << "" << QDate();
        QTest::newRow("no product") << QByteArray(R"({"protocol":"1"})") << "Json does not contain 'product'" << "" << QDate();
        QTest::newRow("no release date")
            << QByteArray(R"({"protocol":"1","product":"P","version":"3"})") << "Json does not contain 'releaseDate'" << "" << QDate();
        QTest::newRow("no token")
            << QByteArray(R"({"protocol":"1","product":"P","version":"3","releaseDate":""})")
            << "Json does not contain 'sessionToken'" << "" << QDate();
        // An array is valid JSON, so it gets the text for a missing member and not a syntax error.
        QTest::newRow("array") << QByteArray("[]") << "Json does not contain 'protocol'" << "" << QDate();
        QTest::newRow("wait in seconds") << QByteArray(R"({"product":"P","wait":60,)" + rest + "}") << "" << "P" << QDate(2026, 2, 3);
        // Unlike product, wait is checked for its type: the text "60" is refused, not read as zero
        // or converted.
        QTest::newRow("wait as text") << QByteArray(R"({"product":"P","wait":"60",)" + rest + "}")
                                      << "'wait' is not a number of seconds" << "" << QDate();
        QTest::newRow("wait below zero") << QByteArray(R"({"product":"P","wait":-1,)" + rest + "}")
                                         << "'wait' is not a number of seconds" << "" << QDate();
    }

    void parsesAcquire()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        AcquireRequest request;
        // A marker that shows whether a refused body wrote to the request; product must still hold
        // it then.
        request.product = QStringLiteral("untouched");
        QString errorText;
        // The return value and the text have to agree: true goes with an empty text, false with
        // the reason.
        QCOMPARE(parseAcquireRequest(body, request, errorText), error.isEmpty());
        QCOMPARE(errorText, error);
        if (error.isEmpty()) {
            QTEST(request.product, "product");
            QTEST(request.releaseDate, "releaseDate");
        } else {
            QCOMPARE(request.product, QStringLiteral("untouched"));
        }
    }

    // The names are optional, and anything but text reads as none.
    void parsesUserAndHost_data()
    {
        QTest::addColumn<QByteArray>("members");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("host");
        QTest::newRow("both") << QByteArray(R"("user":"ana","host":"ws-1",)") << "ana" << "ws-1";
        QTest::newRow("neither") << QByteArray() << "" << "";
        QTest::newRow("not text") << QByteArray(R"("user":7,"host":{"a":1},)") << "" << "";
    }

    void parsesUserAndHost()
    {
        QFETCH(QByteArray, members);
        AcquireRequest request;
        QString errorText;
        // members is either empty or ends in its own comma, so the joined text is valid JSON in
        // both cases.
        QVERIFY(parseAcquireRequest("{" + members + R"("protocol":"1","product":"P","version":"3","releaseDate":"","sessionToken":"t"})",
                                    request, errorText));
        QTEST(request.user, "user");
        QTEST(request.host, "host");
    }

    // "2" or a later whole number asks for protocol 2's answers; anything
    // else is protocol 1, and a request refused as malformed knows it too.
    void readsTheProtocolLevel_data()
    {
        // The protocol value is pasted into the body as it stands, so a row carries its own
        // quotes: "2" in quotes is a JSON string, the bare 2 a number.
        QTest::addColumn<QByteArray>("protocol");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<int>("level");
        QTest::newRow("1") << QByteArray(R"("1")") << true << 1;
        QTest::newRow("2") << QByteArray(R"("2")") << true << 2;
        QTest::newRow("later") << QByteArray(R"("17")") << true << 17;
        QTest::newRow("a number") << QByteArray("2") << true << 2;
        QTest::newRow("not whole") << QByteArray(R"("2.5")") << true << 1;
        // QString's toInt would take "+2" as 2, so a sign has to be ruled out separately.
        QTest::newRow("signed") << QByteArray(R"("+2")") << true << 1;
        // A value that is too large falls back to 1 and is not cut down to some highest level; the
        // request is still accepted.
        QTest::newRow("huge") << QByteArray(R"("99999")") << true << 1;
        QTest::newRow("negative number") << QByteArray("-2") << true << 1;
        QTest::newRow("text") << QByteArray(R"("two")") << true << 1;
        // The body is refused, yet the level is 2: unlike product, it is stored in the request
        // even when parsing fails, so the refusal can be worded for the client's protocol.
        QTest::newRow("2, product missing") << QByteArray(R"("2")") << false << 2;
    }

    void readsTheProtocolLevel()
    {
        QFETCH(QByteArray, protocol);
        QFETCH(bool, complete);
        AcquireRequest request;
        QString errorText;
        const QByteArray product = complete ? R"("product":"P",)" : "";
        QCOMPARE(parseAcquireRequest(R"({"protocol":)" + protocol + "," + product
                                         + R"("version":"3","releaseDate":"","sessionToken":"t"})",
                                     request, errorText),
                 complete);
        // Compared for refused bodies too, outside any check of complete.
        QTEST(request.protocolLevel, "level");
    }

    void parsesHeartbeat_data()
    {
        // Only the presence of the key decides. false, null and 1 pass like true, and further
        // members are ignored.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("the library's") << QByteArray(R"({"heartbeat": true})") << "";
        QTest::newRow("compact") << QByteArray(R"({"heartbeat":true})") << "";
        QTest::newRow("false") << QByteArray(R"({"heartbeat": false})") << "";
        QTest::newRow("null") << QByteArray(R"({"heartbeat": null})") << "";
        QTest::newRow("with extras") << QByteArray(R"({"heartbeat": 1, "x": 2})") << "";
        QTest::newRow("empty object") << QByteArray("{}") << "Json does not contain 'heartbeat'";
        QTest::newRow("array") << QByteArray("[]") << "Json does not contain 'heartbeat'";
    }

    void parsesHeartbeat()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        HeartbeatRequest request;
        QString errorText;
        QCOMPARE(parseHeartbeatRequest(body, request, errorText), error.isEmpty());
        QCOMPARE(errorText, error);
    }

    void invalidJsonGivesTheParsersText()
    {
        // The wording is taken from Qt at run time, so the test holds with whatever text the
        // installed Qt gives for empty input.
        QJsonParseError expected;
        QJsonDocument::fromJson(QByteArray(), &expected);
        AcquireRequest acquire;
        HeartbeatRequest heartbeat;
        QString errorText;
        QVERIFY(!parseAcquireRequest(QByteArray(), acquire, errorText));
        QCOMPARE(errorText, expected.errorString());
        // Cleared so that the text left by the first parser cannot satisfy the comparison for the
        // second.
        errorText.clear();
        QVERIFY(!parseHeartbeatRequest(QByteArray(), heartbeat, errorText));
        QCOMPARE(errorText, expected.errorString());
        QVERIFY(!errorText.isEmpty());
    }

    void buildsResponses()
    {
        const HttpResponse heartbeat = makeHeartbeatResponse();
        QCOMPARE(heartbeat.body, QByteArray("{\n    \"heartbeat\": true\n}\n"));
        // 2 bytes for the opening line, 21 for the indented member and 3 for the line break, brace
        // and final line break make 26, the Content-Length expected below.
        QCOMPARE(heartbeat.body.size(), 26);
        QCOMPARE(heartbeat.statusCode, 200);
        const HttpHeaders expected{{"Content-Type", "text/json"}, {"Connection", "Keep-Alive"}, {"Content-Length", "26"}};
        QCOMPARE(heartbeat.headers, expected);

        // The token holds a quote, which must be escaped, and a letter that takes two bytes in
        // UTF-8.
        const HttpResponse denied = makeAcquireDeniedResponse(QStringLiteral("No."), QStringLiteral("t\"ö"));
        QCOMPARE(denied.body, QByteArray("{\n    \"message\": \"No.\",\n    \"result\": false,\n"
                                         "    \"sessionToken\": \"t\\\"\xc3\xb6\"\n}\n"));
        QCOMPARE(denied.headers.value(QStringLiteral("Connection")), QStringLiteral("Keep-Alive"));
        // The length counts bytes, not characters: this body has 74 characters but 75 bytes,
        // because of the ö.
        QCOMPARE(denied.headers.value(QStringLiteral("Content-Length")).toInt(), denied.body.size());
        // Protocol 1's answers stay as they were when no details are given.
        QCOMPARE(makeAcquireDeniedResponse(QStringLiteral("No."), QStringLiteral("t\"ö"), {}).body, denied.body);

        // A malformed acquire gets status 400, a reason and Connection: Close, where the denial
        // above keeps the connection open. No sessionToken is sent back.
        const HttpResponse malformed = makeMalformedAcquireResponse(QStringLiteral("Json does not contain 'product'"));
        QCOMPARE(malformed.statusCode, 400);
        QCOMPARE(malformed.body, QByteArray("{\n    \"message\": \"Json does not contain 'product'\",\n"
                                            "    \"reason\": \"malformed_request\",\n    \"result\": false\n}\n"));
        QCOMPARE(malformed.headers.value(QStringLiteral("Connection")), QStringLiteral("Close"));
    }
};

QTEST_GUILESS_MAIN(TestLeaseMessages)
#include "tst_leasemessages.moc"
