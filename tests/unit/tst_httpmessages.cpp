/*
 * Pins down the bytes and headers of the server's HTTP messages. A table of responses goes through
 * serialize and is compared with the exact wire text, so a changed space, line end or reason
 * phrase fails a row. The two ready-made responses, the 404 page and the content response, are
 * checked for the headers they come with, and HttpRequest for the Content-Length it sets from its
 * body. No socket is involved, and the tests share no state.
 */
#include "http/HttpMessages.h"

#include <QTest>

using namespace LicenseServer;
using HeaderList = QList<QPair<QString, QString>>;

class TestHttpMessages : public QObject {
    Q_OBJECT

private slots:
    void serializes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<HeaderList>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("wire");
        using Headers = HeaderList;
        QTest::newRow("empty") << 200 << Headers() << QByteArray() << QByteArray("HTTP/1.1 200 OK\r\n\r\n");
        QTest::newRow("body follows at once") << 200 << Headers() << QByteArray("abc") << QByteArray("HTTP/1.1 200 OK\r\n\r\nabc");
        QTest::newRow("bad request") << 400 << Headers() << QByteArray() << QByteArray("HTTP/1.1 400 Bad request\r\n\r\n");
        QTest::newRow("not found") << 404 << Headers() << QByteArray() << QByteArray("HTTP/1.1 404 Not found\r\n\r\n");
        QTest::newRow("internal error") << 500 << Headers() << QByteArray() << QByteArray("HTTP/1.1 500 Internal server error\r\n\r\n");
        QTest::newRow("bad gateway") << 502 << Headers() << QByteArray() << QByteArray("HTTP/1.1 502 Bad gateway\r\n\r\n");
        // A code without a phrase keeps the space after the number, so the status line still has
        // three parts, the last one empty.
        QTest::newRow("unknown code") << 418 << Headers() << QByteArray() << QByteArray("HTTP/1.1 418 \r\n\r\n");
        // The headers go in one by one in list order and the second value replaces the first:
        // Close is written, Keep-Alive is not.
        QTest::newRow("header set twice")
            << 200 << Headers{{"Connection", "Keep-Alive"}, {"Connection", "Close"}} << QByteArray()
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n");
        // c3 a9 is one character in UTF-8 and must come out as the same two bytes; the colon
        // inside the value is written as it is.
        QTest::newRow("value with colon and utf-8")
            << 200 << Headers{{"X-Where", "host: 8470 \xc3\xa9"}} << QByteArray("x")
            << QByteArray("HTTP/1.1 200 OK\r\nX-Where: host: 8470 \xc3\xa9\r\n\r\nx");
    }

    void serializes()
    {
        QFETCH(int, status);
        QFETCH(HeaderList, headers);
        QFETCH(QByteArray, body);
        HttpResponse response;
        response.protocolVersion = QStringLiteral("HTTP/1.1");
        response.statusCode = status;
        for (const auto &header : headers)
            response.headers.insert(header.first, header.second);
        response.body = body;
        QTEST(serialize(response), "wire");
    }

    void namesDifferingInCaseAreTwoHeaders()
    {
        HttpResponse response;
        response.protocolVersion = QStringLiteral("HTTP/1.1");
        response.statusCode = 200;
        response.headers.insert(QStringLiteral("Content-Type"), QStringLiteral("a"));
        response.headers.insert(QStringLiteral("content-type"), QStringLiteral("b"));
        const QByteArray wire = serialize(response);
        QVERIFY(wire.contains("\r\nContent-Type: a\r\n"));
        QVERIFY(wire.contains("\r\ncontent-type: b\r\n"));
        QVERIFY(wire.endsWith("\r\n\r\n"));
    }

    void notFoundPage()
    {
        const QByteArray page = "<html><head><title>404 Not Found</title></head><body><h1>404 Not found</h1></body></html>";
        // This size is also the Content-Length expected below, so editing the page means changing
        // both numbers.
        QCOMPARE(page.size(), 89);
        const QByteArray wire = serialize(makeNotFoundResponse());
        QVERIFY(wire.startsWith("HTTP/1.1 404 Not found\r\n"));
        QVERIFY(wire.endsWith("\r\n\r\n" + page));
        const HttpHeaders expected{{"Content-Type", "text/html"}, {"Connection", "Close"}, {"Content-Length", "89"}};
        QCOMPARE(makeNotFoundResponse().headers, expected);
    }

    void contentResponse()
    {
        // Byte 0x89 is not valid UTF-8 by itself: decoded to QString and encoded again, the body
        // would grow from 4 bytes to 6. The length of 4 shows that the raw bytes are counted.
        const HttpResponse response = makeContentResponse("\x89PNG", QStringLiteral("image/png"));
        QCOMPARE(response.statusCode, 200);
        QCOMPARE(response.protocolVersion, QStringLiteral("HTTP/1.1"));
        const HttpHeaders expected{{"Content-Type", "image/png"}, {"Connection", "Close"}, {"Content-Length", "4"}};
        QCOMPARE(response.headers, expected);
    }

    void requestCarriesItsRealBodyLength()
    {
        // The caller announces 12 but passes 5 bytes, and the count of the real body wins.
        const HttpRequest announced(QStringLiteral("POST"), QStringLiteral("/"), QStringLiteral("HTTP/1.1"),
                                    {{QStringLiteral("Content-Length"), QStringLiteral("12")}}, "12345");
        QCOMPARE(announced.headers.value(QStringLiteral("Content-Length")), QStringLiteral("5"));
        // Without headers or body the field is still added, as 0.
        const HttpRequest bare(QStringLiteral("GET"), QStringLiteral("/"), QStringLiteral("1.0"), {}, {});
        QCOMPARE(bare.headers, (HttpHeaders{{QStringLiteral("Content-Length"), QStringLiteral("0")}}));
    }
};

QTEST_GUILESS_MAIN(TestHttpMessages)
#include "tst_httpmessages.moc"
