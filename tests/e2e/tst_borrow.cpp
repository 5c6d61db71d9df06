// Borrowed seats in the running daemon: lent only as the policy allows and
// for no longer than it and the license allow, with a certificate signed by
// the server's key; kept without a connection and across a restart; not
// taken back by an administrator; given back early with the certificate, or
// at their end.
#include "Daemon.h"
#include "HttpClient.h"
#include "LicenseFiles.h"
#include "MetricsText.h"
#include "SqliteShell.h"

#include "licenses/LicenseSignature.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <csignal>

using namespace LicenseServer;

namespace {

const QByteArray adminToken = "borrow-test-token";

// A protocol 2 acquire of product 1.0 as user on ws-user, borrowing for
// seconds; the answer's body.
QJsonObject borrowAs(quint16 port, const QString &product, const QString &user, qint64 seconds)
{
    HttpClient client;
    const QJsonObject body{{"protocol", "2"},   {"product", product},     {"version", "1.0"},
                           {"releaseDate", "2026-01-01"}, {"sessionToken", "t"}, {"user", user},
                           {"host", "ws-" + user}, {"borrow", seconds}};
    ParsedResponse response;
    if (!client.connectTo(port))
        return {};
    client.send(httpRequest("POST", "/licenses/acquire", QJsonDocument(body).toJson(QJsonDocument::Compact)));
    return client.readResponse(response) ? QJsonDocument::fromJson(response.body).object() : QJsonObject();
}

ParsedResponse post(quint16 port, const QByteArray &path, const QJsonObject &body, const QByteArray &token = {})
{
    HttpClient client;
    ParsedResponse response;
    if (!client.connectTo(port))
        return response;
    QByteArray request = httpRequest("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact));
    if (!token.isEmpty())
        request.replace("\r\n\r\n", "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    client.send(request);
    client.readResponse(response);
    return response;
}

// The certificate's payload, when its signature holds under the key it names.
QJsonObject verifiedPayload(const QString &certificate)
{
    const QStringList parts = certificate.split(QLatin1Char('.'));
    if (parts.size() != 3 || parts.at(0) != QLatin1String("nivralic-borrow-1"))
        return {};
    const auto decode = [](const QString &text) {
        return QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray payload = decode(parts.at(1));
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    const PublicKey key(QByteArray::fromBase64(object.value("publicKey").toString().toLatin1()));
    return key.verifies("nivralic borrow certificate\n" + payload, decode(parts.at(2))) ? object : QJsonObject();
}

QJsonObject clientOf(quint16 port, const QString &user)
{
    for (const QJsonValue client : statusOf(port).value(QStringLiteral("clients")).toArray()) {
        if (client.toObject().value(QStringLiteral("user")).toString() == user)
            return client.toObject();
    }
    return {};
}

} // namespace

class TestBorrow : public QObject {
    Q_OBJECT

private slots:
    void aBorrowedSeatStaysOutUntilItIsReturned()
    {
        Daemon daemon;
        QString tokenFile;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        writeFile(daemon.path(QStringLiteral("seats.policy")), "BORROW 1h product:Vesk USER ann\nBORROW 1h product:Zed\n");
        QJsonObject zed = licenseEntity("Z", "Zed", "1.", 1);
        zed.insert("maxBorrow", "2s");
        const QByteArray ini = daemon.writeAdminToken(adminToken, tokenFile) + "policyFile="
            + daemon.path(QStringLiteral("seats.policy")).toUtf8() + "\nusageDatabase=" + database.toUtf8() + "\n";
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "1.", 1), zed}, ini));

        // No rule for bob: refused, and no seat taken.
        const QJsonObject refused = borrowAs(daemon.port(), "Vesk", "bob", 600);
        QCOMPARE(refused.value("reason").toString(), QStringLiteral("borrow_not_allowed"));
        QCOMPARE(refused.value("message").toString(),
                 QStringLiteral("Borrowing a seat of Vesk of version 1.0 is not allowed by the seat policy."));
        QCOMPARE(sampleValue(metricsOf(daemon.port()), "nivralic_denials_total{reason=\"borrow_not_allowed\",product=\"Vesk\"}"),
                 1.0);

        // Asked for two hours, lent for the rule's one.
        const QDateTime asked = QDateTime::currentDateTimeUtc();
        const QJsonObject lent = borrowAs(daemon.port(), "Vesk", "ann", 7200);
        QVERIFY2(lent.value("result").toBool(), QJsonDocument(lent).toJson().constData());
        const QDateTime ends = QDateTime::fromString(lent.value("borrowEnds").toString(), Qt::ISODate);
        QVERIFY2(qAbs(asked.secsTo(ends) - 3600) <= 2, qPrintable(ends.toString(Qt::ISODate)));
        const QString certificate = lent.value("borrowCertificate").toString();
        const QJsonObject payload = verifiedPayload(certificate);
        QCOMPARE(payload.value("license").toString(), QStringLiteral("L"));
        QCOMPARE(payload.value("product").toString(), QStringLiteral("Vesk"));
        QCOMPARE(payload.value("user").toString(), QStringLiteral("ann"));
        QCOMPARE(payload.value("lease").toString(), lent.value("lease").toString());
        QCOMPARE(payload.value("end").toString(), lent.value("borrowEnds").toString());

        // Out without a connection, listed with its end; nobody else gets it.
        QCOMPARE(clientOf(daemon.port(), "ann").value("borrowedUntil").toString(), lent.value("borrowEnds").toString());
        QCOMPARE(borrowAs(daemon.port(), "Vesk", "carl", 0).value("result").toBool(), false);
        HttpClient carl;
        QCOMPARE(seatAnswerAs(carl, daemon.port(), "Vesk", "1.0", "carl", "ws-carl"),
                 QStringLiteral("All relevant licenses for Vesk of version 1.0 are already taken."));

        // An administrator cannot take it back.
        const ParsedResponse removal = post(daemon.port(), "/admin/leases/remove", {{"user", "ann"}}, adminToken);
        const QJsonObject removalAnswer = QJsonDocument::fromJson(removal.body).object();
        QVERIFY2(removalAnswer.value("removed").toArray().isEmpty(), removal.body.constData());
        QCOMPARE(removalAnswer.value("borrowed").toArray().first().toObject().value("lease"), lent.value("lease"));
        QVERIFY(!clientOf(daemon.port(), "ann").isEmpty());

        // Kept across a restart.
        daemon.sendSignal(SIGTERM);
        QCOMPARE(daemon.waitForExit(), 0);
        daemon.writeConfig(daemon.port(), false, QStringLiteral("127.0.0.1"), ini);
        QVERIFY(daemon.start() && daemon.waitForListening());
        QVERIFY(daemon.waitForLog(QStringLiteral("Keeping 1 of the 1 seats borrowed before the last stop")) >= 0);
        QCOMPARE(clientOf(daemon.port(), "ann").value("borrowedUntil").toString(), lent.value("borrowEnds").toString());
        HttpClient carlAfterRestart;
        QCOMPARE(seatAnswerAs(carlAfterRestart, daemon.port(), "Vesk", "1.0", "carl", "ws-carl"),
                 QStringLiteral("All relevant licenses for Vesk of version 1.0 are already taken."));

        // Given back early with its certificate, once.
        const ParsedResponse returned = post(daemon.port(), "/licenses/return", {{"borrowCertificate", certificate}});
        QVERIFY2(returned.statusLine.contains("200"), returned.body.constData());
        QCOMPARE(QJsonDocument::fromJson(returned.body).object().value("returned").toBool(), true);
        QVERIFY(post(daemon.port(), "/licenses/return", {{"borrowCertificate", certificate}}).statusLine.contains("404"));
        QVERIFY(post(daemon.port(), "/licenses/return", {{"certificate", certificate}}).statusLine.contains("400"));
        HttpClient carlLater;
        QCOMPARE(seatAnswerAs(carlLater, daemon.port(), "Vesk", "1.0", "carl", "ws-carl"), QString());

        // The license caps the rule: two seconds, then the seat is back.
        const QJsonObject brief = borrowAs(daemon.port(), "Zed", "dee", 3600);
        QVERIFY2(brief.value("result").toBool(), QJsonDocument(brief).toJson().constData());
        QCOMPARE(brief.value("license").toObject().value("maxBorrow").toString(), QStringLiteral("2s"));
        HttpClient eve;
        QCOMPARE(seatAnswerAs(eve, daemon.port(), "Zed", "1.0", "eve", "ws-eve"),
                 QStringLiteral("All relevant licenses for Zed of version 1.0 are already taken."));
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'Z'"), 5000) >= 0);
        HttpClient eveLater;
        QCOMPARE(seatAnswerAs(eveLater, daemon.port(), "Zed", "1.0", "eve", "ws-eve"), QString());

        // Counted since the restart.
        const QByteArray metrics = metricsOf(daemon.port());
        QCOMPARE(sampleValue(metrics, "nivralic_borrows_total"), 2.0);
        QCOMPARE(sampleValue(metrics, "nivralic_releases_total{cause=\"returned\"}"), 1.0);
        QCOMPARE(sampleValue(metrics, "nivralic_releases_total{cause=\"borrow_ended\"}"), 1.0);
        QTRY_COMPARE(sqlite(database, "SELECT release_cause FROM sessions WHERE release_cause IN ('returned', "
                                      "'borrow_ended') ORDER BY id"),
                     (QStringList{"returned", "borrow_ended"}));
    }

    // Without a journal nothing could remember a lent seat across a restart:
    // nothing is lent, and the client is told why.
    void withoutAJournalNothingIsLent()
    {
        Daemon daemon;
        writeFile(daemon.path(QStringLiteral("seats.policy")), "BORROW 1h *\n");
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "1.", 1)},
                              "policyFile=" + daemon.path(QStringLiteral("seats.policy")).toUtf8() + "\n"));
        const QJsonObject refused = borrowAs(daemon.port(), "Vesk", "ann", 600);
        QCOMPARE(refused.value("reason").toString(), QStringLiteral("borrow_not_allowed"));
        QCOMPARE(refused.value("message").toString(),
                 QStringLiteral("This license server lends no seats: it keeps no usage journal to remember them "
                                "across restarts."));
        HttpClient bob;
        QCOMPARE(seatAnswerAs(bob, daemon.port(), "Vesk", "1.0", "bob", "ws-bob"), QString());
    }
};

QTEST_GUILESS_MAIN(TestBorrow)
#include "tst_borrow.moc"
