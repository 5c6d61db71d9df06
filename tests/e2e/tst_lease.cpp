// Seat leasing against the real daemon: grant, heartbeats, denials, releases.
#include "Daemon.h"
#include "HttpClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

namespace {

// The daemon logs a client by the address and port it sees, which is this socket's local end. Call
// this while the socket is connected: Qt sets the local port back to 0 on close, so the tests take
// the key before closing or waiting for the close.
QString key(HttpClient &client)
{
    return QStringLiteral("127.0.0.1:%1").arg(client.socket().localPort());
}

// An acquire asking for protocol 2's answers.
QByteArray protocolTwoAcquire(const QString &product, const QString &version)
{
    // Starting from acquireBody keeps every other field the same as in a protocol 1 request, so
    // differing answers come from the protocol field alone. Its value is the string "2", not a
    // number.
    QJsonObject body = QJsonDocument::fromJson(acquireBody(product, version)).object();
    body.insert(QStringLiteral("protocol"), QStringLiteral("2"));
    return httpRequest("POST", "/licenses/acquire", QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// Sends one request on a new connection and returns the answer's body as an object. A failed
// connect, a failed read or a body that is no JSON object all give an empty object, so the
// caller's comparison fails. The connection stays open in the caller's client, which is what keeps
// a granted lease alive, and the headers stay readable in response.
QJsonObject answerTo(HttpClient &client, const QByteArray &request, quint16 port, ParsedResponse &response)
{
    if (!client.connectTo(port))
        return {};
    client.send(request);
    if (!client.readResponse(response))
        return {};
    return QJsonDocument::fromJson(response.body).object();
}

} // namespace

// Most tests share one daemon, so taken seats and log lines carry over from one to the next. Each
// therefore has a product of its own, or, for the single seat of "One", waits for the release
// before it ends. Tests that need other settings, withdraw a license or stop the server start a
// local Daemon.
class TestLease : public QObject {
    Q_OBJECT

private:
    // Lives from initTestCase() to cleanupTestCase(); port() dereferences it unchecked, so it may
    // be called only between the two.
    std::unique_ptr<Daemon> m_daemon;

    quint16 port() const { return m_daemon->port(); }

private slots:
    void initTestCase()
    {
        m_daemon = std::make_unique<Daemon>();
        m_daemon->writeConfig();
        // The license version "2." has to serve a request for 2.4.1, and comes back in the grant
        // as written here.
        QJsonObject exact = licenseEntity("EXACT-1", "Exact", "2.", 4, "2027-06-30");
        exact.insert(QStringLiteral("pricingType"), QStringLiteral("Perpetual"));
        // The four "Order" licenses differ only in end date and run type. They are listed as open,
        // late, soon, node-locked, which is not the order expected in seatsComeInOrderOfExpiry(),
        // so handing out seats in file order would fail there.
        m_daemon->writeLicenseFile(QStringLiteral("licenses.lic"),
                                   {exact, licenseEntity("ONE-1", "One", "1", 1), licenseEntity("RACE-1", "Race", "1", 3),
                                    licenseEntity("BEAT-1", "Beat", "1", 0), licenseEntity("OPEN-1", "Order", "1", 1),
                                    licenseEntity("LATE-1", "Order", "1", 1, "2029-01-01"),
                                    licenseEntity("SOON-1", "Order", "1", 1, "2027-01-01"),
                                    licenseEntity("NODE-1", "Order", "1", 1, "", "Nodelocked")});
        // When a check fails in initTestCase(), Qt Test skips the test functions, so none of them
        // runs against a daemon that is not listening.
        QVERIFY(m_daemon->start());
        QVERIFY(m_daemon->waitForListening());
    }

    void cleanupTestCase() { m_daemon.reset(); }

    void grantIsExact()
    {
        // Quotes and the backslash must come back escaped in the JSON, the letters outside ASCII
        // as plain UTF-8.
        const QString token = QStringLiteral("he said \"hi\" \\ ünïcødé ✓");
        HttpClient client;
        ParsedResponse response;
        QVERIFY(acquire(client, port(), "Exact", "2.4.1", response, token));
        QCOMPARE(response.statusLine, QStringLiteral("HTTP/1.1 200 OK"));
        // The comparison is byte for byte, so key order, indentation and the final newline all
        // count. The c and d of the token are written \x63 and \x64 because a C++ hex escape takes
        // in every hex digit that follows: "\xaf" directly before a plain c would be read as one
        // longer escape.
        const QByteArray body = "{\n"
                                "    \"license\": {\n"
                                "        \"count\": 4,\n"
                                "        \"expirationDate\": \"2027-06-30\",\n"
                                "        \"id\": \"EXACT-1\",\n"
                                "        \"issueDate\": \"2026-01-01\",\n"
                                "        \"pricingType\": \"Perpetual\",\n"
                                "        \"product\": \"Exact\",\n"
                                "        \"runType\": \"Floating\",\n"
                                "        \"version\": \"2.\"\n"
                                "    },\n"
                                "    \"result\": true,\n"
                                "    \"sessionToken\": \"he said \\\"hi\\\" \\\\ \xc3\xbcn\xc3\xaf\x63\xc3\xb8\x64\xc3\xa9 \xe2\x9c\x93\"\n"
                                "}\n";
        QCOMPARE(response.body, body);
        // Content-Length counts bytes, not characters: "ü" adds two. Comparing the whole hash also
        // makes an additional header fail the test.
        const QHash<QString, QString> headers{{"Content-Type", "text/json"}, {"Connection", "Keep-Alive"},
                                              {"Content-Length", QString::number(body.size())}};
        QCOMPARE(response.headers, headers);
        QVERIFY(m_daemon->waitForLog(QStringLiteral("Acquire seat from license 'EXACT-1' by %1\n").arg(key(client))) >= 0);
    }

    // The seat about to end is used first, one that never ends last, and a
    // node-locked license never.
    void seatsComeInOrderOfExpiry()
    {
        // The clients live outside the loop so that their connections stay open. A client closed
        // after its turn would give its seat back, and the next one could get the same license
        // again.
        HttpClient clients[4];
        QStringList granted;
        for (HttpClient &client : clients) {
            ParsedResponse response;
            QVERIFY(acquire(client, port(), "Order", "1", response));
            const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
            // Three floating seats for four clients: the last is denied although NODE-1 still has
            // its seat.
            granted << (isGrant(response) ? answer.value("license").toObject().value("id").toString() : QStringLiteral("denied"));
        }
        QCOMPARE(granted, (QStringList{"SOON-1", "LATE-1", "OPEN-1", "denied"}));
    }

    // With expiredLicenses=refuse a license past its end is denied with its
    // date and counted as such, and the log says so once a day from start.
    void refusedExpiredLicense()
    {
        Daemon daemon;
        // Both dates are relative to today, so the test does not age. Run on 10 March, OLD-1 ended
        // on 7 March and SOON-1 ends on 15 March, with 5 days left.
        const QString ended = QDate::currentDate().addDays(-3).toString(Qt::ISODate);
        const QString soon = QDate::currentDate().addDays(5).toString(Qt::ISODate);
        QVERIFY(daemon.launch({licenseEntity("OLD-1", "Old", "1", 5, ended), licenseEntity("SOON-1", "Soon", "1", 5, soon)},
                              "expiredLicenses=refuse\n"));
        // Read without waiting: both expiry lines must already be in the log when launch()
        // returns.
        QVERIFY(daemon.log().contains(QStringLiteral("License OLD-1 (Old 1) expired on %1; its seats are refused\n").arg(ended)));
        QVERIFY(daemon.log().contains(QStringLiteral("License SOON-1 (Soon 1) expires on %1: 5 days left\n").arg(soon)));
        HttpClient client;
        ParsedResponse response;
        QVERIFY(acquire(client, daemon.port(), "Old", "1", response));
        QVERIFY(!isGrant(response));
        // All five seats of OLD-1 are free, so the message has to name the end date and not claim
        // that the seats are taken.
        QCOMPARE(QJsonDocument::fromJson(response.body).object().value("message").toString(),
                 QStringLiteral("The license for Old of version 1 expired on %1.").arg(ended));
        // The counter belongs to this new daemon, so the single denial above makes it exactly 1.
        // The newline in the searched text keeps a value such as 10 from matching.
        QVERIFY(fetch(daemon.port(), "/metrics").body.contains("nivralic_denials_total{reason=\"expired\",product=\"Old\"} 1\n"));
        // Refusing expired licenses must not touch one that ends in a few days.
        HttpClient served;
        QVERIFY(lease(served, daemon.port(), "Soon", "1"));
    }

    void heartbeatsAnsweredWhateverMethodAndPath()
    {
        HttpClient client;
        ParsedResponse response;
        QVERIFY(lease(client, port(), "Beat", "1"));
        // The second entry is the path for acquiring a seat. On a connection that already holds a
        // lease it must be answered as a heartbeat too, because the body decides.
        const QList<QPair<QByteArray, QByteArray>> requests{{"GET", "/"}, {"POST", "/licenses/acquire"}, {"PATCH", "/x?y"}};
        for (const auto &request : requests) {
            client.send(httpRequest(request.first, request.second, R"({"heartbeat": true})"));
            QVERIFY(client.readResponse(response));
            QCOMPARE(response.statusLine, QStringLiteral("HTTP/1.1 200 OK"));
            QCOMPARE(response.body, QByteArray("{\n    \"heartbeat\": true\n}\n"));
            QCOMPARE(response.headers.value(QStringLiteral("Connection")), QStringLiteral("Keep-Alive"));
        }
        QVERIFY(!m_daemon->log().contains(QStringLiteral("Heartbeat 127.0.0.1"))); // verbose logging is off
    }

    void denialsCloseTheConnection()
    {
        HttpClient holder;
        ParsedResponse response;
        // The holder keeps the only seat of ONE-1 until it is closed further down; the denial of
        // the next client depends on that.
        QVERIFY(lease(holder, port(), "One", "1.0"));

        HttpClient late;
        QVERIFY(acquire(late, port(), "One", "1.0", response, QStringLiteral("late")));
        const QString lateKey = key(late);
        QCOMPARE(QJsonDocument::fromJson(response.body).object(),
                 QJsonObject({{"message", "All relevant licenses for One of version 1.0 are already taken."},
                              {"result", false}, {"sessionToken", "late"}}));
        // The denial still carries Keep-Alive, so only the close itself tells the client that the
        // connection is over.
        QCOMPARE(response.headers.value(QStringLiteral("Connection")), QStringLiteral("Keep-Alive"));
        QVERIFY(late.waitForClose());
        QVERIFY(m_daemon->waitForLog(QStringLiteral("Deny request for One 1.0 by %1, reason: All relevant licenses for One "
                                                    "of version 1.0 are already taken.\n").arg(lateKey)) >= 0);

        HttpClient unknown;
        QVERIFY(acquire(unknown, port(), "Nothing", "2.1", response));
        const QString unknownKey = key(unknown);
        QCOMPARE(QJsonDocument::fromJson(response.body).object().value(QStringLiteral("message")).toString(),
                 QStringLiteral("There is no license for Nothing of version 2.1."));
        QVERIFY(unknown.waitForClose());
        QVERIFY(m_daemon->waitForLog(QStringLiteral("Deny request for Nothing 2.1 by %1, reason: There is no license for "
                                                    "Nothing of version 2.1.\n").arg(unknownKey)) >= 0);

        // Once the holder is gone, its seat is free again.
        holder.close();
        // The daemon notices a close a little later than it happens. Asking for the seat before
        // this line is logged could still be denied.
        QVERIFY(m_daemon->waitForLog(QStringLiteral("Release seat from license 'ONE-1'")) >= 0);
        HttpClient next;
        QVERIFY(lease(next, port(), "One", "1.0"));
        const QString nextKey = key(next);
        next.close();
        // The search includes the client's key because a release of ONE-1 by the first holder is
        // already in the log. Waiting here also leaves the seat free for the later tests.
        QVERIFY(m_daemon->waitForLog(QStringLiteral("Release seat from license 'ONE-1' by %1\n").arg(nextKey)) >= 0);
    }

    void clientTextCannotForgeLogLines()
    {
        HttpClient client;
        ParsedResponse response;
        // The product holds a line break followed by text that looks like a real grant line, and
        // the version ends in a carriage return and a line feed.
        QVERIFY(acquire(client, port(), "Evil\nAcquire seat from license 'X' by 10.0.0.1:1", "1\r\n", response));
        QVERIFY(client.waitForClose());
        QVERIFY(m_daemon->waitForLog(QStringLiteral("Deny request for Evil?Acquire seat from license 'X' by 10.0.0.1:1 1??")) >= 0);
        // The forged text may stand inside the denial line, but not at the start of a line; the
        // leading line break in the search makes that difference.
        QVERIFY(!m_daemon->log().contains(QStringLiteral("\nAcquire seat from license 'X'")));
    }

    // A client of protocol 2 is told the lease's id (the one the status page
    // shows) and the heartbeat time-out with its grant, and each denial's
    // reason, with when to try again where a later try may succeed.
    void protocolTwoNamesLeasesAndReasons()
    {
        HttpClient holder;
        ParsedResponse response;
        const QJsonObject grant = answerTo(holder, protocolTwoAcquire("One", "1.0"), port(), response);
        QCOMPARE(grant.value("result").toBool(), true);
        // This name hides the helper function lease() for the rest of the method.
        const QString lease = grant.value("lease").toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{12}$")).match(lease).hasMatch(), response.body.constData());
        // The same time-out shows in leaseEnds(), where a silent client keeps its seat for at
        // least 9.5 seconds.
        QCOMPARE(grant.value("heartbeatTimeout").toInt(), 10);
        // Searching the serialized client list finds the id whatever the field is called there.
        QVERIFY(QJsonDocument(statusOf(port()).value("clients").toArray()).toJson().contains(lease.toUtf8()));

        HttpClient late, unknown;
        // Whole objects are compared, so a denial that also carried a lease id or a time-out would
        // fail.
        QCOMPARE(answerTo(late, protocolTwoAcquire("One", "1.0"), port(), response),
                 QJsonObject({{"message", "All relevant licenses for One of version 1.0 are already taken."},
                              {"reason", "all_taken"}, {"retryAfter", 30}, {"result", false}, {"sessionToken", "token"}}));
        QVERIFY(late.waitForClose());
        const QJsonObject none = answerTo(unknown, protocolTwoAcquire("Nothing", "2.1"), port(), response);
        QCOMPARE(none.value("reason").toString(), QStringLiteral("no_license"));
        QVERIFY(!none.contains("retryAfter"));

        const QString holderKey = key(holder);
        holder.close();
        QVERIFY(m_daemon->waitForLog(QStringLiteral("Release seat from license 'ONE-1' by %1\n").arg(holderKey)) >= 0);
    }

    // A request the server cannot read: a client of protocol 2 is answered
    // 400, naming what is wrong, before the close; one of protocol 1 is
    // closed without an answer, as always. Either way the administrator is
    // told who sent what.
    void malformedAcquire_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        // Text that is not JSON cannot name a protocol, so this row expects the protocol 1
        // treatment: a close without an answer.
        QTest::newRow("not json") << QByteArray("product=One") << "";
        for (const char *protocol : {"1", "2"}) {
            const QByteArray level(protocol);
            QTest::addRow("key missing, %s", protocol)
                << QByteArray(R"({"protocol":")" + level + R"(","product":"One","version":"1"})")
                << "Json does not contain 'releaseDate'";
            // Every other field, releaseDate included, is present here, so the check for missing
            // keys passes and the one for "wait" is reached.
            QTest::addRow("wait not a number, %s", protocol)
                << QByteArray(R"({"protocol":")" + level
                              + R"(","product":"One","version":"1","releaseDate":"","sessionToken":"t","wait":"x"})")
                << "'wait' is not a number of seconds";
        }
    }

    void malformedAcquire()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        // The same complaint is logged for both protocols, so the wait below looks only at what is
        // logged from here on.
        const int from = m_daemon->log().size();
        HttpClient client;
        QVERIFY(client.connectTo(port()));
        const QString clientKey = key(client);
        client.send(httpRequest("POST", "/licenses/acquire", body));
        // A plain text search is enough because the rows build their bodies without spaces around
        // the colon.
        if (body.contains(R"("protocol":"2")")) {
            ParsedResponse response;
            QVERIFY(client.readResponse(response));
            QVERIFY2(response.statusLine.startsWith(QLatin1String("HTTP/1.1 400 ")), qPrintable(response.statusLine));
            // The 400 answer has no sessionToken, even in the row whose request sent one.
            QCOMPARE(QJsonDocument::fromJson(response.body).object(),
                     QJsonObject({{"message", message}, {"reason", "malformed_request"}, {"result", false}}));
        }
        QVERIFY(client.waitForClose());
        // Under protocol 1 this shows that nothing was sent before the close, under protocol 2
        // that nothing followed the one answer.
        QCOMPARE(client.socket().bytesAvailable(), 0);
        QVERIFY2(m_daemon->waitForLog(QStringLiteral("Malformed request from %1: acquire: %2").arg(clientKey, message),
                                      5000, from)
                     >= 0,
                 qPrintable(m_daemon->log().mid(from)));
    }

    // Every way a client ends its lease gives the seat back, with the read
    // failure line where a read failed.
    void leaseEnds_data()
    {
        // leaseEnds() sends one good heartbeat before a row's own ending, hence the "1 successful"
        // in the expected lines; the acquire is not counted. The two spaces before the number are
        // part of the daemon's text.
        QTest::addColumn<QByteArray>("lastHeartbeatBody"); // empty: none
        QTest::addColumn<bool>("clientCloses");
        QTest::addColumn<QString>("failureLine");          // empty: no such line
        QTest::addColumn<int>("minimumMs");                 // from the last answer to the release
        // An empty object is valid JSON and is read without trouble, so the lease ends without a
        // read failure line.
        QTest::newRow("malformed heartbeat") << QByteArray("{}") << false << QString() << 0;
        QTest::newRow("client closes") << QByteArray() << true
                                       << "Heartbeat receive failed after  1 successful: \"Socket connection broken, error: "
                                       << 0;
        // The bound is half a second under the ten-second time-out, because the test's clock
        // starts only once the client has read the last answer, a little after the daemon sent it.
        QTest::newRow("client falls silent") << QByteArray() << false
                                             << "Heartbeat receive failed after  1 successful: \"Read timeout\"\n" << 9500;
    }

    void leaseEnds()
    {
        QFETCH(QByteArray, lastHeartbeatBody);
        QFETCH(bool, clientCloses);
        QFETCH(QString, failureLine);
        QFETCH(int, minimumMs);

        HttpClient client;
        ParsedResponse response;
        QVERIFY(lease(client, port(), "One", "1.3"));
        // The value 1 counts as a heartbeat just as true does.
        client.send(httpRequest("GET", "/", R"({"heartbeat":1})"));
        QVERIFY(client.readResponse(response));
        QElapsedTimer sinceLastAnswer;
        sinceLastAnswer.start();
        const QString clientKey = key(client);
        const int logStart = m_daemon->log().size();
        if (!lastHeartbeatBody.isEmpty())
            client.send(httpRequest("POST", "/", lastHeartbeatBody));
        if (clientCloses)
            client.close();

        // The 15 seconds leave room for the ten-second time-out of the silent client. The result
        // is a position in the whole log: cutting at release - 1 drops the line break before the
        // release line, so the last section is the line above it. The line break is then put back,
        // since one expected text ends with it.
        const int release = m_daemon->waitForLog(QStringLiteral("Release seat from license 'ONE-1' by %1\n").arg(clientKey),
                                                 15000, logStart);
        QVERIFY2(release >= 0, qPrintable(m_daemon->log().mid(logStart)));
        QVERIFY2(sinceLastAnswer.elapsed() >= minimumMs, qPrintable(QString::number(sinceLastAnswer.elapsed())));
        // Other leases may end meanwhile: look at the line right before this release.
        const QString before = m_daemon->log().left(release - 1).section(QLatin1Char('\n'), -1) + QLatin1Char('\n');
        if (failureLine.isEmpty())
            QVERIFY2(!before.startsWith(QStringLiteral("Heartbeat receive failed")), qPrintable(before));
        else
            QVERIFY2(before.startsWith(failureLine), qPrintable(before));
        // A client that closed by itself has no connection left on which to observe the server's
        // close.
        if (!clientCloses) {
            QVERIFY(client.waitForClose());
            QVERIFY(!client.readResponse(response, 100)); // nothing answered the last request
        }
        // The seat is free again; hand it back before the next row.
        HttpClient next;
        QVERIFY(lease(next, port(), "One", "1.3"));
        const QString nextKey = key(next);
        next.close();
        QVERIFY(m_daemon->waitForLog(QStringLiteral("Release seat from license 'ONE-1' by %1\n").arg(nextKey)) >= 0);
    }

    // Many clients at once for three seats: exactly three grants.
    void raceForTheLastSeats()
    {
        constexpr int clientCount = 40;
        std::vector<std::unique_ptr<HttpClient>> clients;
        // All connections are opened first, so that connection setup does not space the requests
        // out.
        for (int i = 0; i < clientCount; ++i) {
            clients.push_back(std::make_unique<HttpClient>());
            QVERIFY(clients.back()->connectTo(port()));
        }
        const QByteArray request = httpRequest("POST", "/licenses/acquire", acquireBody("Race", "1.0"));
        // write() only puts the request into Qt's buffer, and no event loop runs here to send it.
        // The loop after this one pushes the buffers out in quick succession, which brings the
        // requests close together at the daemon.
        for (auto &client : clients)
            client->socket().write(request);
        for (auto &client : clients)
            client->socket().waitForBytesWritten(5000);

        int grants = 0;
        int denials = 0;
        // Plain pointers into clients, which owns the sockets and outlives this list.
        std::vector<HttpClient *> holders;
        for (auto &client : clients) {
            ParsedResponse response;
            QVERIFY(client->readResponse(response, 10000));
            // Which three clients win is left open. An answer that is neither a grant nor this
            // exact denial enters neither count, so the totals of 3 and 37 also show that all 40
            // were answered as expected.
            if (isGrant(response)) {
                ++grants;
                holders.push_back(client.get());
            } else if (QJsonDocument::fromJson(response.body).object().value(QStringLiteral("message")).toString()
                       == QStringLiteral("All relevant licenses for Race of version 1.0 are already taken.")) {
                ++denials;
            }
        }
        QCOMPARE(grants, 3);
        QCOMPARE(denials, clientCount - 3);

        for (HttpClient *holder : holders)
            holder->close();
        // All three release lines are needed, so they are counted; waiting for a single match
        // would return after the first.
        QVERIFY(QTest::qWaitFor([&] { return m_daemon->log().count(QStringLiteral("Release seat from license 'RACE-1'")) == 3; }, 5000));
        HttpClient again;
        ParsedResponse response;
        QVERIFY(lease(again, port(), "Race", "1.0"));
    }

    // A license withdrawn while its seat is out and then put back still counts
    // that seat: it never has more holders than its count.
    void readdedLicenseCountsTheSeatsStillHeld()
    {
        Daemon daemon;
        daemon.writeConfig();
        const QJsonArray entities{licenseEntity("BACK-1", "Back", "1", 1)};
        daemon.writeLicenseFile(QStringLiteral("back.lic"), entities);
        QVERIFY(daemon.start());
        QVERIFY(daemon.waitForListening());
        HttpClient first;
        QVERIFY(lease(first, daemon.port(), "Back", "1"));

        // The log position is taken anew before each change to the directory, so that a line from
        // an earlier load cannot satisfy the wait.
        int logStart = daemon.log().size();
        QVERIFY(QFile::remove(QDir(daemon.licenseDir()).filePath(QStringLiteral("back.lic"))));
        QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 0 licenses, 0 seats"), 5000, logStart) >= 0);
        logStart = daemon.log().size();
        daemon.writeLicenseFile(QStringLiteral("back.lic"), entities);
        QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 1 licenses, 1 seats"), 5000, logStart) >= 0);

        // Each call uses a new client and compares the message, so a denial because the license is
        // missing would not pass for one because its seat is taken.
        const auto deniedAllTaken = [&] {
            HttpClient client;
            ParsedResponse response;
            return acquire(client, daemon.port(), "Back", "1", response)
                && QJsonDocument::fromJson(response.body).object().value(QStringLiteral("message")).toString()
                == QLatin1String("All relevant licenses for Back of version 1 are already taken.");
        };
        // The license has been loaded anew with a count of 1, yet the first client's seat still
        // fills it.
        QVERIFY(deniedAllTaken());
        first.close();
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'BACK-1'")) >= 0);
        HttpClient second;
        QVERIFY(lease(second, daemon.port(), "Back", "1"));
        // The release must have lowered the count by exactly one: second gets the seat, and with 1
        // of 1 taken the next client is denied again.
        QVERIFY(deniedAllTaken());
        QVERIFY(!daemon.log().contains(QStringLiteral("Looks like license vanished")));
    }

    // A server that stops tells a client of protocol 2 why its lease ends,
    // and still only closes the connection of one of protocol 1.
    void stopIsToldToProtocolTwo()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("S-1", "Stop", "1", 2)}));
        // Named after the protocol each client speaks. Both must hold a lease before the signal is
        // sent.
        HttpClient two, one;
        ParsedResponse response;
        QCOMPARE(answerTo(two, protocolTwoAcquire("Stop", "1"), daemon.port(), response).value("result"), true);
        QVERIFY(acquire(one, daemon.port(), "Stop", "1", response));
        daemon.sendSignal(SIGTERM);
        // The client has sent nothing since its grant, so this response comes unasked.
        QVERIFY(two.readResponse(response));
        QCOMPARE(response.headers.value(QStringLiteral("Connection")), QStringLiteral("Close"));
        QCOMPARE(QJsonDocument::fromJson(response.body).object(),
                 QJsonObject({{"heartbeat", false}, {"message", "The license server is stopping."},
                              {"reason", "server_stopped"}}));
        QVERIFY(two.waitForClose());
        QVERIFY(one.waitForClose());
        // Qt keeps received bytes readable after the peer closes, so 0 shows that the protocol 1
        // client was sent nothing more after its grant.
        QCOMPARE(one.socket().bytesAvailable(), 0);
        QCOMPARE(daemon.waitForExit(), 0);
    }

    void verboseLoggingAddsOneLinePerHeartbeat()
    {
        Daemon daemon;
        // The second argument turns verbose logging on.
        daemon.writeConfig(0, true);
        daemon.writeLicenseFile(QStringLiteral("l.lic"), {licenseEntity("V", "Verbose", "1", 1)});
        QVERIFY(daemon.start());
        QVERIFY(daemon.waitForListening());
        // Two lines, two writes: the second may come a moment after the first.
        QVERIFY(daemon.waitForLog(QStringLiteral("Verbose logging is on")) >= 0);
        QVERIFY(daemon.log().contains(QStringLiteral("\"Listening on 127.0.0.1:%1\"\nVerbose logging is on\n").arg(daemon.port())));

        HttpClient client;
        ParsedResponse response;
        QVERIFY(acquire(client, daemon.port(), "Verbose", "1", response));
        for (int i = 0; i < 3; ++i) {
            client.send(httpRequest("GET", "/", R"({"heartbeat":true})"));
            QVERIFY(client.readResponse(response));
        }
        const QString clientKey = key(client);
        client.close();
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'V' by %1").arg(clientKey)) >= 0);
        // The release line comes after the heartbeats of this lease, so once it is there the three
        // lines can be counted without another wait.
        QCOMPARE(daemon.log().count(QStringLiteral("\"Heartbeat %1 OK\"\n").arg(clientKey)), 3);
        QVERIFY(daemon.log().contains(QStringLiteral("Heartbeat receive failed after  3 successful:")));
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLease)
#include "tst_lease.moc"
