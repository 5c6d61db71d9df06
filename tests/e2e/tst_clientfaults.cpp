// What a broken or hostile client sends, against the real daemon: absurd body
// lengths, documents that repeat keys, requests that arrive together. The
// daemon must stay up, keep its memory flat and keep every lease it should.
#include "Daemon.h"
#include "HttpClient.h"

#include <QJsonDocument>
#include <QTest>

#include <memory>

namespace {

constexpr qint64 mebibyteKiB = 1024;

// Sanitizers hold freed memory in quarantine, so resident memory means
// nothing there; LeakSanitizer checks the daemon at its exit instead.
#ifdef NIVRA_SANITIZED
constexpr bool residentMemoryMeaningful = false;
#else
constexpr bool residentMemoryMeaningful = true;
#endif

QByteArray growthText(qint64 growthKiB)
{
    return QStringLiteral("grew by %1 KiB").arg(growthKiB).toUtf8();
}

const QByteArray heartbeat = httpRequest("POST", "/", "{\"heartbeat\": true}");

} // namespace

class TestClientFaults : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Daemon> m_daemon;

    quint16 port() const { return m_daemon->port(); }

private slots:
    void initTestCase()
    {
        m_daemon = std::make_unique<Daemon>();
        QVERIFY(m_daemon->launch({licenseEntity("P-1", "P", "1", 0)}));
    }

    void cleanupTestCase() { m_daemon.reset(); }

    // Whatever length a request announces, its body stays within the limit:
    // 16 MiB streamed after the head must not end up in the daemon's memory.
    void absurdContentLengthKeepsTheBodyBounded_data()
    {
        QTest::addColumn<QByteArray>("contentLength");
        QTest::addColumn<QByteArray>("afterHead");
        QTest::addColumn<QString>("logged");
        QTest::newRow("most negative") << QByteArray("-2147483648") << QByteArray() << QString();
        QTest::newRow("most negative + 1, two bytes") << QByteArray("-2147483647") << QByteArray("xx") << QString();
        QTest::newRow("minus one") << QByteArray("-1") << QByteArray("x") << QString();
        QTest::newRow("largest 32-bit") << QByteArray("2147483647") << QByteArray()
                                        << "Error reading request: Body is bigger than 65536";
        QTest::newRow("beyond 64 bits") << QByteArray("99999999999999999999999") << QByteArray() << QString();
        QTest::newRow("not a number") << QByteArray("lots") << QByteArray() << QString();
    }

    void absurdContentLengthKeepsTheBodyBounded()
    {
        QFETCH(QByteArray, contentLength);
        QFETCH(QByteArray, afterHead);
        QFETCH(QString, logged);
        const qint64 before = m_daemon->residentKiB();
        const int logStart = m_daemon->log().size();

        HttpClient client;
        QVERIFY(client.connectTo(port()));
        client.send("POST /licenses/acquire HTTP/1.1\r\nContent-Length: " + contentLength + "\r\n\r\n" + afterHead);
        const QByteArray chunk(64 * 1024, 'x');
        for (int i = 0; i < 256 && client.socket().state() == QAbstractSocket::ConnectedState; ++i)
            client.send(chunk);
        QVERIFY(client.waitForClose());

        QVERIFY(answers(port()));
        const qint64 growth = m_daemon->residentKiB() - before;
        QVERIFY2(!residentMemoryMeaningful || growth < 4 * mebibyteKiB, growthText(growth));
        if (!logged.isEmpty())
            QVERIFY(m_daemon->waitForLog(logged, 5000, logStart) >= 0);
    }

    // Qt's parser leaks the first value of a repeated key when it is an array
    // or an object. The last value counts, so these heartbeats are answered.
    void repeatedKeysLeakNothing()
    {
        HttpClient client;
        QVERIFY(lease(client, port(), "P", "1.0"));
        const QByteArray body = "{\"heartbeat\":[\"" + QByteArray(60000, 'x') + "\"],\"heartbeat\":1}";
        const QByteArray request = httpRequest("POST", "/", body);
        ParsedResponse response;
        const auto beat = [&](int count) {
            for (int i = 0; i < count; ++i) {
                client.send(request);
                if (!client.readResponse(response) || response.body != "{\n    \"heartbeat\": true\n}\n")
                    return false;
            }
            return true;
        };
        QVERIFY(beat(100)); // let the allocator settle first
        const qint64 before = m_daemon->residentKiB();
        QVERIFY(beat(2000));
        const qint64 growth = m_daemon->residentKiB() - before;
        QVERIFY2(!residentMemoryMeaningful || growth < 8 * mebibyteKiB, growthText(growth));
    }

    // The deepest path a worker takes, on its small stack: a heartbeat whose
    // body nests as deep as the JSON parser goes, or far deeper.
    void deeplyNestedBodiesFitTheWorkerStack_data()
    {
        QTest::addColumn<QByteArray>("opening");
        QTest::addColumn<QByteArray>("closing");
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("answered");
        QTest::newRow("arrays at the parser's limit") << QByteArray("[") << QByteArray("]") << 1022 << true;
        QTest::newRow("objects at the parser's limit") << QByteArray("{\"k\":") << QByteArray("}") << 1022 << true;
        QTest::newRow("arrays far beyond it") << QByteArray("[") << QByteArray("]") << 60000 << false;
        QTest::newRow("objects far beyond it") << QByteArray("{\"k\":") << QByteArray("}") << 10000 << false;
    }

    void deeplyNestedBodiesFitTheWorkerStack()
    {
        QFETCH(QByteArray, opening);
        QFETCH(QByteArray, closing);
        QFETCH(int, depth);
        QFETCH(bool, answered);
        HttpClient client;
        QVERIFY(lease(client, port(), "P", "1.0"));
        const QByteArray body = "{\"heartbeat\":" + opening.repeated(depth) + "1" + closing.repeated(depth) + "}";
        client.send(httpRequest("POST", "/", body));
        ParsedResponse response;
        QCOMPARE(client.readResponse(response), answered);
        if (!answered)
            QVERIFY(client.waitForClose());
        QVERIFY(answers(port()));
    }

    // Requests that reach the server in one segment are read one by one; the
    // body is exactly what Content-Length says.
    void requestsArrivingTogetherAreEachAnswered()
    {
        HttpClient client;
        QVERIFY(lease(client, port(), "P", "1.0", heartbeat)); // the first heartbeat rides with the acquire
        ParsedResponse response;
        QVERIFY(client.readResponse(response));
        QCOMPARE(response.body, QByteArray("{\n    \"heartbeat\": true\n}\n"));

        client.send(heartbeat + heartbeat);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(client.readResponse(response));
            QCOMPARE(response.body, QByteArray("{\n    \"heartbeat\": true\n}\n"));
        }
        client.send(heartbeat);
        QVERIFY(client.readResponse(response));
        QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);
    }
};

QTEST_GUILESS_MAIN(TestClientFaults)
#include "tst_clientfaults.moc"
