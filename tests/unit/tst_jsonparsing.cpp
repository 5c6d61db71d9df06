// Documents with repeated keys reach Qt's parser without the earlier members,
// which it would leak; the result is the same document, last value kept. In
// the sanitizer build LeakSanitizer checks this whole process at its end.
#include "base/JsonParsing.h"
#include "lease/LeaseRequests.h"
#include "licenses/LicenseFile.h"
#include "licenses/LicenseRecord.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace LicenseServer;

class TestJsonParsing : public QObject {
    Q_OBJECT

private slots:
    // Expected texts are compared byte by byte, so the rows also fix which spaces and commas go
    // with a removed member.
    void removesEarlierMembersOfRepeatedKeys_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        // The value "a" equals a key's name but is no key; the spaces around the object stay too.
        QTest::newRow("no repeat is untouched") << QByteArray(R"( {"a": [1, {"b": 2}], "c": "a"} )")
                                                << QByteArray(R"( {"a": [1, {"b": 2}], "c": "a"} )");
        QTest::newRow("array then number") << QByteArray(R"({"a":["x"],"a":1})") << QByteArray(R"({"a":1})");
        // A cut runs from the earlier key's opening quote to the next key's. The first takes "a" :
        // {} with its comma, line break and space, the second takes "a":[] with its comma and
        // space, and "b" between them stays.
        QTest::newRow("three times, spaced") << QByteArray("{ \"a\" : {} ,\n \"b\":0, \"a\":[], \"a\":true }")
                                             << QByteArray("{ \"b\":0, \"a\":true }");
        QTest::newRow("escaped spelling repeats") << QByteArray(R"({"a":{},"\u0061":2})") << QByteArray(R"({"\u0061":2})");
        // The escaped pair d83d de00 and the four raw bytes both spell U+1F600.
        QTest::newRow("surrogate pair repeats") << QByteArray("{\"\\ud83d\\ude00\":[],\"\xf0\x9f\x98\x80\":1}")
                                                << QByteArray("{\"\xf0\x9f\x98\x80\":1}");
        QTest::newRow("same key in sibling objects") << QByteArray(R"([{"a":[]},{"a":[]}])")
                                                     << QByteArray(R"([{"a":[]},{"a":[]}])");
        QTest::newRow("repeat inside a removed member") << QByteArray(R"({"a":{"b":[],"b":1},"a":2})")
                                                        << QByteArray(R"({"a":2})");
        QTest::newRow("repeat inside a kept member") << QByteArray(R"({"a":{"b":[],"b":1}})")
                                                     << QByteArray(R"({"a":{"b":1}})");
        // The earlier member is cut although the object is not closed, and the trailing comma is
        // left for the parser to report.
        QTest::newRow("syntax error after a repeat") << QByteArray(R"({"a":[],"a":1,)") << QByteArray(R"({"a":1,)");
        // The braces and the escaped quote belong to the string and must not be taken for the end
        // of the member.
        QTest::newRow("string with braces and quotes") << QByteArray("{\"a\":\"}\\\"{\",\"a\":\"x\"}")
                                                       << QByteArray(R"({"a":"x"})");
    }

    void removesEarlierMembersOfRepeatedKeys()
    {
        QFETCH(QByteArray, text);
        QTEST(withoutRepeatedKeys(text), "expected");
    }

    void parsesLikeQtWithTheLastValueKept()
    {
        QJsonParseError error;
        const QJsonDocument document = parseJsonDocument(R"({"k":{"x":[1,2]},"n":1,"k":[3],"k":"last"})", &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(document.object(), QJsonObject({{"n", 1}, {"k", "last"}}));

        // Qt's own error text for a broken document (numbers do not leak).
        QJsonParseError qtError;
        QJsonDocument::fromJson(R"({"a":1,"a":2,)", &qtError);
        parseJsonDocument(R"({"a":1,"a":2,)", &error);
        QVERIFY(error.error != QJsonParseError::NoError);
        // The texts are compared but not the offsets, which cutting the first member may shift.
        QCOMPARE(error.errorString(), qtError.errorString());

        // Nesting far beyond the parser's limit is refused, not recursed into.
        const QByteArray deep = QByteArray(200000, '[') + QByteArray(200000, ']');
        // The brackets balance, so depth alone can make this document null. The run of open braces
        // below must be given up as well, without exhausting the stack.
        QVERIFY(parseJsonDocument(deep, &error).isNull());
        QVERIFY(parseJsonDocument(QByteArray(200000, '{'), &error).isNull());
    }

    // Each of these leaked in Qt's parser; LeakSanitizer fails the run if any
    // still does.
    void repeatedKeysLeakNothing()
    {
        const QByteArray big(1000, 'x');
        for (int i = 0; i < 50; ++i) {
            AcquireRequest acquire;
            HeartbeatRequest heartbeat;
            QString error;
            QVERIFY(parseHeartbeatRequest("{\"heartbeat\":[\"" + big + "\"],\"heartbeat\":{\"a\":[]},\"heartbeat\":1}",
                                          heartbeat, error));
            // The array in protocol does not get the body refused. product is an object first and
            // "P" at the end, and the check that follows shows the later one was read.
            QVERIFY(parseAcquireRequest(R"({"protocol":[],"product":{"a":{}},"version":"1","releaseDate":"",)"
                                        R"("sessionToken":"t","product":"P"})",
                                        acquire, error));
            QCOMPARE(acquire.product, QStringLiteral("P"));
        }
    }

    void licenseFileKeepsTheLastValue()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("l.lic")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Keys repeat on two levels: licenses is an object before it is the list, and count is an
        // array before it is 5.
        file.write(R"({"licenses":{"x":[]},"licenses":[{"id":"L","product":"P","version":"1",)"
                   R"("count":[2],"count":5}]})");
        // Closing writes out the buffered text, which readLicenseFile then reads by file name.
        file.close();
        const QList<LicenseRecord> records = readLicenseFile(file.fileName());
        // A failed comparison returns from the test, so first() is not reached with an empty list.
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().count(), 5);
    }
};

QTEST_GUILESS_MAIN(TestJsonParsing)
#include "tst_jsonparsing.moc"
