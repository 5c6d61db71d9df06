/*
 * Pins down which license entries are accepted, how they are read from JSON and from files, and
 * which requests a license covers. Most cases are rows in a table, with the expected error as
 * text; thrownBy turns an exception into that text, so an empty string stands for success. Two
 * kinds of failure are kept apart: a file that cannot be used as a whole throws, while a bad entry
 * inside a readable file is logged and skipped. The file cases share one temporary directory and
 * take a new file name for each write, so they do not depend on the order in which they run.
 */
#include "Daemon.h"
#include "LogCapture.h"
#include "licenses/LicenseFile.h"
#include "licenses/LicenseRecord.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace LicenseServer;

namespace {

// Returns the message of a LicenseError, or an empty string when the action finishes. Any other
// exception passes through and fails the test, so an error of the wrong type is not mistaken for
// the expected one.
QString thrownBy(const std::function<void()> &action)
{
    try {
        action();
    } catch (const LicenseError &error) {
        return error.message();
    }
    return QString();
}

} // namespace

class TestLicenseRecord : public QObject {
    Q_OBJECT

private:
    // The counter goes up before it is used, so the names run 1.lic, 2.lic and so on, and no row
    // reads what another wrote. The "::" is needed because this member hides the global function
    // of the same name.
    QString writeFile(const QByteArray &content)
    {
        const QString path = m_dir.filePath(QStringLiteral("%1.lic").arg(++m_files));
        ::writeFile(path, content);
        return path;
    }

    // Lives as long as the test object and is removed with it.
    QTemporaryDir m_dir;
    int m_files = 0;

private slots:
    // Rows with more than one fault fix the order of the checks, as only the first fault is
    // reported: product, version, negative count, id, and last the count of a node-locked license.
    void validationOrder_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("runType");
        QTest::addColumn<QString>("error");
        QTest::newRow("valid floating") << "P" << "3" << 5 << "id" << "Floating" << "";
        QTest::newRow("floating without limit") << "P" << "3" << 0 << "id" << "Floating" << "";
        // Only a string of length zero is empty; blanks are not trimmed away.
        QTest::newRow("blank product is not empty") << " " << "3" << 1 << "id" << "" << "";
        // Every check would fail here, so the answer shows that the product comes first.
        QTest::newRow("everything empty") << "" << "" << -1 << "" << "Nodelocked" << "Empty product";
        QTest::newRow("no version") << "P" << "" << -1 << "" << "" << "Empty version";
        QTest::newRow("negative count before id") << "P" << "3" << -1 << "" << "" << "Count cannot be lesser than 0";
        // A count of -1 also breaks the rule that node-locked means 1, but the check for negative
        // counts comes earlier and gives the plainer message.
        QTest::newRow("negative node-locked") << "P" << "3" << -1 << "id" << "Nodelocked" << "Count cannot be lesser than 0";
        QTest::newRow("no id") << "P" << "3" << 1 << "" << "Nodelocked" << "Empty Id";
        QTest::newRow("node-locked with 2") << "P" << "3" << 2 << "id" << "Nodelocked" << "Run-type is nodelocked but count is not 1";
        // For a floating license 0 means no limit and is accepted; a node-locked one has to say
        // exactly 1.
        QTest::newRow("node-locked with 0") << "P" << "3" << 0 << "id" << "Nodelocked" << "Run-type is nodelocked but count is not 1";
        // The run type is compared with its case. In lower case it is not taken as node-locked, so
        // a count of 5 passes.
        QTest::newRow("lower-case nodelocked floats") << "P" << "3" << 5 << "id" << "nodelocked" << "";
    }

    void validationOrder()
    {
        QFETCH(QString, product);
        QFETCH(QString, version);
        QFETCH(int, count);
        QFETCH(QString, id);
        QFETCH(QString, runType);
        QFETCH(QString, error);
        QCOMPARE(thrownBy([&] { LicenseRecord(product, version, {}, {}, QString(), runType, count, id); }), error);
    }

    void readsJsonLeniently_data()
    {
        QTest::addColumn<QByteArray>("entity");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("written");
        // The members are in alphabetical order because QJsonObject writes its keys sorted. That
        // is what lets the test compare the written text byte for byte.
        const QByteArray full = R"({"count":3,"expirationDate":"2027-01-02","id":"L","issueDate":"2026-01-02",)"
                                R"("pricingType":"Site","product":"P","runType":"Floating","version":"3"})";
        QTest::newRow("all members") << full << "" << full;
        // Unknown members are dropped, not carried over, and the missing ones are written with
        // their defaults: 0 for the count and empty strings for the rest.
        QTest::newRow("extra members ignored")
            << QByteArray(R"({"product":"P","version":"3","id":"L","x":[1]})") << ""
            << QByteArray(R"({"count":0,"expirationDate":"","id":"L","issueDate":"","pricingType":"","product":"P","runType":"","version":"3"})");
        const QByteArray absent = R"({"count":0,"expirationDate":"","id":"L","issueDate":"","pricingType":"","product":"P","runType":"","version":"3"})";
        QTest::newRow("empty and null dates are absent")
            << QByteArray(R"({"product":"P","version":"3","id":"L","issueDate":"","expirationDate":null})") << "" << absent;
        // A date or a count that cannot be read must not mean "never expires" or "no limit".
        QTest::newRow("date not ISO")
            << QByteArray(R"({"product":"P","version":"3","id":"L","expirationDate":"30/06/2027"})")
            << R"(expirationDate must be a date of the form YYYY-MM-DD: "30/06/2027")" << QByteArray();
        QTest::newRow("date not a date")
            << QByteArray(R"({"product":"P","version":"3","id":"L","issueDate":"soon"})")
            << R"(issueDate must be a date of the form YYYY-MM-DD: "soon")" << QByteArray();
        // The digits would make a date, but a number is refused all the same: only text in the ISO
        // form counts.
        QTest::newRow("date as number")
            << QByteArray(R"({"product":"P","version":"3","id":"L","expirationDate":20270101})")
            << "expirationDate must be a date of the form YYYY-MM-DD: 20270101" << QByteArray();
        QTest::newRow("count as text")
            << QByteArray(R"({"product":"P","version":"3","id":"L","count":"10"})")
            << R"(Count must be a whole number in the 32-bit range: "10")" << QByteArray();
        QTest::newRow("count as boolean")
            << QByteArray(R"({"product":"P","version":"3","id":"L","count":true})")
            << "Count must be a whole number in the 32-bit range: true" << QByteArray();
        // Unlike a date, a count that is null is not the same as an absent one. Absent gives 0, no
        // limit; null is an error.
        QTest::newRow("count null")
            << QByteArray(R"({"product":"P","version":"3","id":"L","count":null})")
            << "Count must be a whole number in the 32-bit range: null" << QByteArray();
        // A value of the wrong type reads as an empty string, so it is reported as a missing
        // product and not as a type error.
        QTest::newRow("product as number") << QByteArray(R"({"product":5,"version":"3","id":"L"})") << "Empty product" << QByteArray();
        QTest::newRow("no product, no id") << QByteArray(R"({"version":"3"})") << "Empty product" << QByteArray();
        QTest::newRow("fractional count")
            << QByteArray(R"({"product":"P","version":"3","id":"L","count":2.5})")
            << "Count must be a whole number in the 32-bit range: 2.5" << QByteArray();
        // This is 2 to the power of 32. Cut down to 32 bits it would become 0, and the license
        // would silently have no limit.
        QTest::newRow("count beyond 32 bits")
            << QByteArray(R"({"product":"P","version":"3","id":"L","count":4294967296})")
            << "Count must be a whole number in the 32-bit range: 4294967296" << QByteArray();
    }

    void readsJsonLeniently()
    {
        QFETCH(QByteArray, entity);
        QFETCH(QString, error);
        QFETCH(QByteArray, written);
        const QJsonObject object = QJsonDocument::fromJson(entity).object();
        // Built outside the lambda so that it can be inspected afterwards. When fromJson throws,
        // the assignment does not happen and the written form is not compared.
        LicenseRecord record;
        QCOMPARE(thrownBy([&] { record = LicenseRecord::fromJson(object); }), error);
        if (error.isEmpty())
            QCOMPARE(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact), written);
    }

    // The error column is for files refused as a whole, the skipped column for entries left out of
    // a file that is still read.
    void readsFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<int>("skipped");
        const QByteArray a = R"({"product":"P","version":"1","id":"a"})";
        const QByteArray c = R"({"product":"P","version":"1","id":"c"})";
        QTest::newRow("empty file") << QByteArray() << "Corrupted license file" << QStringList() << 0;
        QTest::newRow("not json") << QByteArray("licenses") << "Corrupted license file" << QStringList() << 0;
        // Valid JSON, so not "corrupted", but the top level has to be an object with a licenses
        // member.
        QTest::newRow("top-level array") << QByteArray("[" + a + "]") << "License file contains no licenses" << QStringList() << 0;
        QTest::newRow("no licenses member") << QByteArray(R"({"version":"1.0"})") << "License file contains no licenses" << QStringList() << 0;
        QTest::newRow("empty array") << QByteArray(R"({"licenses":[]})") << "" << QStringList() << 0;
        // Only the absence of the member is an error; a value that is not an array counts as an
        // empty one.
        QTest::newRow("licenses is an object") << QByteArray(R"({"licenses":{"a":1}})") << "" << QStringList() << 0;
        // The entry "b" has no version. It is dropped alone, and the entries on both sides of it
        // are kept in their order.
        QTest::newRow("middle entity invalid")
            << QByteArray(R"({"licenses":[)" + a + R"(,{"product":"P","id":"b"},)" + c + "]}") << ""
            << QStringList{"a", "c"} << 1;
        QTest::newRow("entity not an object") << QByteArray(R"({"licenses":[7,)" + a + "]}") << "" << QStringList{"a"} << 1;
        // Reading a file does not merge equal ids; that is left to whoever collects the records.
        QTest::newRow("duplicate ids kept in order")
            << QByteArray(R"({"licenses":[)" + a + "," + a + "]}") << "" << QStringList{"a", "a"} << 0;
    }

    void readsFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QFETCH(QStringList, ids);
        QFETCH(int, skipped);
        const QString path = writeFile(content);
        // In place before the read, so the lines about skipped entries land in it.
        LogCapture log;
        QList<LicenseRecord> records;
        QCOMPARE(thrownBy([&] { records = readLicenseFile(path); }), error);
        QStringList readIds;
        for (const LicenseRecord &record : records)
            readIds << record.id();
        // For a refused file the list was never assigned, so no ids are expected.
        QCOMPARE(readIds, ids);
        QCOMPARE(log.count(QStringLiteral("Corrupt license entity:")), skipped);
    }

    void logsSkippedEntityWithItsReason()
    {
        const QString path = writeFile(R"({"licenses":[{"product":"P","version":"1","id":"x","runType":"Nodelocked","count":2}]})");
        LogCapture log;
        // Called without thrownBy: a file whose only entry is bad gives an empty list and must not
        // throw.
        QVERIFY(readLicenseFile(path).isEmpty());
        QCOMPARE(log.lines(), QStringList{"Corrupt license entity: \"Run-type is nodelocked but count is not 1\""});
    }

    void rejectsMissingFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("absent.lic"));
        const QString error = thrownBy([&] { readLicenseFile(path); });
        QVERIFY2(error.contains(path) && error.contains(QStringLiteral("does not exist")), qPrintable(error));
    }

    void writesWhatItReads()
    {
        // Chosen to strain the round trip: a version ending in a dot, a name outside ASCII, dates
        // that are not set, and an id with quotes that need escaping.
        const QList<LicenseRecord> records{
            LicenseRecord(QStringLiteral("Vesk Studio"), QStringLiteral("5."), QDate(2026, 1, 15), QDate(2027, 1, 14),
                          QStringLiteral("Subscription"), QStringLiteral("Floating"), 10, QStringLiteral("S-1")),
            LicenseRecord(QStringLiteral("Vesk Ünicode"), QStringLiteral("2"), QDate(), QDate(),
                          QString(), QStringLiteral("Nodelocked"), 1, QStringLiteral("N-\"1\"")),
        };
        const QString path = m_dir.filePath(QStringLiteral("written.lic"));
        QVERIFY(writeLicenseFile(path, records));
        QCOMPARE(readLicenseFile(path), records);
        // A missing parent directory is reported by the return value; it is neither created nor an
        // exception.
        QVERIFY(!writeLicenseFile(m_dir.filePath(QStringLiteral("no/such/dir.lic")), records));
    }

    // The license's version has to be a prefix of the requested one, compared as plain text and
    // not number by number.
    void matchesByProductAndVersionPrefix_data()
    {
        QTest::addColumn<QString>("licenseVersion");
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("matches");
        QTest::newRow("longer version") << "3" << "A" << "3.1" << true;
        QTest::newRow("same version") << "3" << "A" << "3" << true;
        // "30" starts with "3", so it is covered. A license meant for major version 3 alone has to
        // be written "3.", which "30" does not start with.
        QTest::newRow("prefix without dot") << "3" << "A" << "30" << true;
        QTest::newRow("product case") << "3" << "a" << "3.1" << false;
        // The direction counts: "3" does not start with "3.1", so a license for a minor version
        // does not cover a request for the whole major one.
        QTest::newRow("shorter request") << "3.1" << "A" << "3" << false;
        QTest::newRow("other minor") << "3.2" << "A" << "3.1" << false;
        QTest::newRow("empty request") << "3" << "A" << "" << false;
    }

    void matchesByProductAndVersionPrefix()
    {
        QFETCH(QString, licenseVersion);
        QFETCH(QString, product);
        QFETCH(QString, version);
        const LicenseRecord record(QStringLiteral("A"), licenseVersion, {}, {}, {}, {}, 1, QStringLiteral("id"));
        QTEST(record.matches(product, version), "matches");
    }
};

QTEST_GUILESS_MAIN(TestLicenseRecord)
#include "tst_licenserecord.moc"
