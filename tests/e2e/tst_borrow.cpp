// Borrowed seats in the running daemon: lent only as the policy allows and
// for no longer than it and the license allow, with a certificate signed by
// the server's key; kept without a connection and across a restart; not
// taken back by an administrator; given back early with the certificate, or
// at their end.
#include "ClientTool.h"
#include "Daemon.h"
#include "HttpClient.h"
#include "LicenseFiles.h"
#include "MetricsText.h"
#include "SqliteShell.h"

#include "licenses/LicenseSignature.h"

#include <nivralic/nivralic.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace LicenseServer;

namespace {

// Goes both into the daemon's configuration and into the Authorization header of the
// administrator's request, so the two have to be the same.
const QByteArray adminToken = "borrow-test-token";

// A protocol 2 acquire of product 1.0 as user on ws-user, borrowing for
// seconds; the answer's body.
QJsonObject borrowAs(quint16 port, const QString &product, const QString &user, qint64 seconds)
{
    // The connection belongs to this call and goes with it, so a seat still out after the function
    // returns is held by its loan and not by a connection of the test.
    HttpClient client;
    // The host follows from the user: "ann" asks from "ws-ann". Later checks that name a user and
    // host have to keep to that pairing.
    const QJsonObject body{{"protocol", "2"},   {"product", product},     {"version", "1.0"},
                           {"releaseDate", "2026-01-01"}, {"sessionToken", "t"}, {"user", user},
                           {"host", "ws-" + user}, {"borrow", seconds}};
    ParsedResponse response;
    // A failed connection and an unreadable answer both give an empty object, in which "result"
    // reads as false and "reason" as an empty string.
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
    // The header goes in just before the blank line that ends the headers. Compact JSON escapes
    // line breaks inside strings, so the sequence cannot occur in the body and be replaced there
    // too.
    if (!token.isEmpty())
        request.replace("\r\n\r\n", "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    client.send(request);
    // A failed read is not reported on its own; callers notice it by the status line or body they
    // check.
    client.readResponse(response);
    return response;
}

// The certificate's payload, when its signature holds under the key it names.
QJsonObject verifiedPayload(const QString &certificate)
{
    // A certificate is a fixed prefix, the payload and the signature, joined by dots. The
    // base64url alphabet has no dot, so the split is unambiguous.
    const QStringList parts = certificate.split(QLatin1Char('.'));
    if (parts.size() != 3 || parts.at(0) != QLatin1String("nivralic-borrow-1"))
        return {};
    const auto decode = [](const QString &text) {
        return QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray payload = decode(parts.at(1));
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    // The key inside the payload is in ordinary base64, unlike the parts around it. As it comes
    // from the certificate itself, this check shows that payload and signature belong together,
    // not whose key it is: a result of signedBy() with any key passes here.
    const PublicKey key(QByteArray::fromBase64(object.value("publicKey").toString().toLatin1()));
    // The signature covers a fixed first line followed by the payload's bytes exactly as they were
    // sent. Verifying a payload that was parsed and written out again could fail over key order or
    // spacing alone.
    return key.verifies("nivralic borrow certificate\n" + payload, decode(parts.at(2))) ? object : QJsonObject();
}

// Shared by the helpers below, so that what one encodes another can decode.
const auto base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// Takes the middle part without looking at the signature, which lets a test change single fields
// of a real certificate and pack it again with altered() or signedBy().
QJsonObject payloadOf(const QString &certificate)
{
    return QJsonDocument::fromJson(QByteArray::fromBase64(certificate.section(QLatin1Char('.'), 1, 1).toLatin1(), base64url))
        .object();
}

// The certificate with payload, and the signature it had.
QString altered(const QString &certificate, const QJsonObject &payload)
{
    // The old signature was made over the old payload bytes, so it no longer fits once a field
    // differs.
    return QStringLiteral("nivralic-borrow-1.%1.%2")
        .arg(QString::fromLatin1(QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64(base64url)),
             certificate.section(QLatin1Char('.'), 2));
}

// payload signed by key, naming it.
QString signedBy(const PrivateKey &key, QJsonObject payload)
{
    // The key has to be in the payload before it is serialised, since the signature covers it. It
    // replaces the server's key where the payload came from a real certificate; the caller's
    // object is a copy and stays as it was.
    payload.insert("publicKey", QString::fromLatin1(key.publicKey().raw().toBase64()));
    // One serialised text is both signed and encoded, so the signed bytes are the ones a reader
    // decodes.
    const QByteArray text = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    return QStringLiteral("nivralic-borrow-1.%1.%2")
        .arg(QString::fromLatin1(text.toBase64(base64url)),
             QString::fromLatin1(key.sign("nivralic borrow certificate\n" + text).toBase64(base64url)));
}

} // namespace

// Qt Test runs each private slot as a test. Each slot launches a daemon of its own, so no seats or
// journals carry over between them; within a slot the steps build on one another and their order
// matters.
class TestBorrow : public QObject {
    Q_OBJECT

private slots:
    void aBorrowedSeatStaysOutUntilItIsReturned()
    {
        Daemon daemon;
        QString tokenFile;
        const QString database = daemon.path(QStringLiteral("usage.db"));
        // Vesk may be lent to ann alone, Zed to any user, each for an hour at the longest.
        writeFile(daemon.path(QStringLiteral("seats.policy")), "BORROW 1h product:Vesk USER ann\nBORROW 1h product:Zed\n");
        QJsonObject zed = licenseEntity("Z", "Zed", "1.", 1);
        // Shorter than the rule's hour, so it is the license that ends Zed's loan, and soon enough
        // for the test to wait for it.
        zed.insert("maxBorrow", "2s");
        // The journal is needed for lending at all. The text is kept in a variable because the
        // restart below has to write the same settings again.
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
        // 7200 seconds were asked for and the rule gives 3600. The 2 seconds of tolerance cover
        // the time the request takes and the end being written in whole seconds.
        QVERIFY2(qAbs(asked.secsTo(ends) - 3600) <= 2, qPrintable(ends.toString(Qt::ISODate)));
        const QString certificate = lent.value("borrowCertificate").toString();
        // The payload is empty when the signature does not hold, so the comparison with "L" fails
        // then.
        const QJsonObject payload = verifiedPayload(certificate);
        QCOMPARE(payload.value("license").toString(), QStringLiteral("L"));
        QCOMPARE(payload.value("product").toString(), QStringLiteral("Vesk"));
        QCOMPARE(payload.value("user").toString(), QStringLiteral("ann"));
        QCOMPARE(payload.value("lease").toString(), lent.value("lease").toString());
        QCOMPARE(payload.value("end").toString(), lent.value("borrowEnds").toString());

        // Out without a connection, listed with its end; nobody else gets it.
        QCOMPARE(statusClientOf(daemon.port(), "ann").value("borrowedUntil").toString(), lent.value("borrowEnds").toString());
        // The column holds milliseconds, hence the division before comparing with seconds since
        // the epoch. The query is repeated for a while, so the row need not be there at the moment
        // the answer arrives.
        QTRY_COMPARE(sqlite(database, "SELECT borrowed_until / 1000 FROM sessions WHERE user = 'ann'"),
                     QStringList{QString::number(ends.toSecsSinceEpoch())});
        QCOMPARE(borrowAs(daemon.port(), "Vesk", "carl", 0).value("result").toBool(), false);
        HttpClient carl;
        // The helper gives the text of a refusal, and an empty string when the seat was granted,
        // which is what later checks compare with.
        QCOMPARE(seatAnswerAs(carl, daemon.port(), "Vesk", "1.0", "carl", "ws-carl"),
                 QStringLiteral("All relevant licenses for Vesk of version 1.0 are already taken."));

        // An administrator cannot take it back.
        const ParsedResponse removal = post(daemon.port(), "/admin/leases/remove", {{"user", "ann"}}, adminToken);
        const QJsonObject removalAnswer = QJsonDocument::fromJson(removal.body).object();
        QVERIFY2(removalAnswer.value("removed").toArray().isEmpty(), removal.body.constData());
        QCOMPARE(removalAnswer.value("borrowed").toArray().first().toObject().value("lease"), lent.value("lease"));
        QVERIFY(!statusClientOf(daemon.port(), "ann").isEmpty());

        // Kept across a restart.
        daemon.sendSignal(SIGTERM);
        // The old process has to be gone before the new one starts, as both use the same port and
        // journal.
        QCOMPARE(daemon.waitForExit(), 0);
        // The same port and settings, so the new process opens the journal that holds the loan.
        daemon.writeConfig(daemon.port(), false, QStringLiteral("127.0.0.1"), ini);
        QVERIFY(daemon.start() && daemon.waitForListening());
        QVERIFY(daemon.waitForLog(QStringLiteral("Keeping 1 of the 1 seats borrowed before the last stop")) >= 0);
        // The end is the one first promised: a restart neither shortens nor extends the loan.
        QCOMPARE(statusClientOf(daemon.port(), "ann").value("borrowedUntil").toString(), lent.value("borrowEnds").toString());
        // A new client, since the earlier one was connected to the process that has stopped.
        HttpClient carlAfterRestart;
        QCOMPARE(seatAnswerAs(carlAfterRestart, daemon.port(), "Vesk", "1.0", "carl", "ws-carl"),
                 QStringLiteral("All relevant licenses for Vesk of version 1.0 are already taken."));

        // Given back early with its certificate, once.
        const ParsedResponse returned = post(daemon.port(), "/licenses/return", {{"borrowCertificate", certificate}});
        QVERIFY2(returned.statusLine.contains("200"), returned.body.constData());
        QCOMPARE(QJsonDocument::fromJson(returned.body).object().value("returned").toBool(), true);
        // The same certificate finds no loan the second time and gets 404, while a body without
        // the expected field gets 400 on the next line.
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
        // Waiting for the log line instead of sleeping lets the test go on as soon as the seat is
        // released.
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'Z'"), 5000) >= 0);
        HttpClient eveLater;
        QCOMPARE(seatAnswerAs(eveLater, daemon.port(), "Zed", "1.0", "eve", "ws-eve"), QString());

        // Counted since the restart.
        const QByteArray metrics = metricsOf(daemon.port());
        // The two are ann's seat, lent before the restart and kept across it, and dee's. The seats
        // of carl and eve were taken without borrowing and do not count.
        QCOMPARE(sampleValue(metrics, "nivralic_borrows_total"), 2.0);
        QCOMPARE(sampleValue(metrics, "nivralic_releases_total{cause=\"returned\"}"), 1.0);
        QCOMPARE(sampleValue(metrics, "nivralic_releases_total{cause=\"borrow_ended\"}"), 1.0);
        // The filter leaves out ordinary sessions such as carl's, and ordering by id puts ann's
        // earlier session before dee's.
        QTRY_COMPARE(sqlite(database, "SELECT release_cause FROM sessions WHERE release_cause IN ('returned', "
                                      "'borrow_ended') ORDER BY id"),
                     (QStringList{"returned", "borrow_ended"}));
    }

    // Through the client library: a borrowed seat kept on the machine serves
    // the application with no server and no network; a certificate altered,
    // signed by another key, for another product or holder, expired, or
    // met with a clock set back is refused offline with a code of its own;
    // given back early, the seat is free again.
    void theLibraryUsesABorrowedSeatOffline()
    {
        Daemon daemon;
        QTemporaryDir state;
        // Points the library at a temporary directory, where the test later finds its certificates
        // and its clock file. Programs started from here inherit the variable and so see the same
        // certificates.
        qputenv("NIVRALIC_STATE_DIR", state.path().toUtf8());
        const QString database = daemon.path(QStringLiteral("usage.db"));
        writeFile(daemon.path(QStringLiteral("seats.policy")), "BORROW 1h product:Vesk\nBORROW 1h product:Zed\n");
        QJsonObject zed = licenseEntity("Z", "Zed", "1.", 1);
        zed.insert("maxBorrow", "2s");
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "1.", 1), zed},
                              "policyFile=" + daemon.path(QStringLiteral("seats.policy")).toUtf8()
                                  + "\nusageDatabase=" + database.toUtf8() + "\n"));
        const QByteArray servers = "127.0.0.1:" + QByteArray::number(daemon.port());
        nivralic_client *client = nivralic_client_new(servers.constData(), nullptr, 0);
        QVERIFY(client);
        // Value-initialised, so options the test does not set are zero or null.
        nivralic_options options{};
        options.user = "ann";
        options.host = "ws-ann";
        nivralic_lease *lease = nullptr;
        // Comparing names instead of numbers makes a failure readable; QCOMPARE compares the text
        // of C strings, not their addresses.
        QCOMPARE(nivralic_code_name(nivralic_borrow(client, "Vesk", "1.0", 7200, &options, &lease)), "ok");
        const long long until = nivralic_lease_borrowed_until(lease);
        QVERIFY(qAbs(until - QDateTime::currentSecsSinceEpoch() - 3600) <= 2);
        // Copied into a QString because the lease is released on the next line, while the id is
        // needed for the file name and later comparisons.
        const QString leaseId = QString::fromLatin1(nivralic_lease_id(lease));
        // Releasing a borrowed lease ends this use of it, not the loan: the certificate stays on
        // disk and the next acquire gets the same lease.
        QCOMPARE(nivralic_release(lease), int(NIVRALIC_OK));
        QFile kept(state.filePath(QStringLiteral("borrowed/%1.cert").arg(leaseId)));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        const QString certificate = QString::fromLatin1(kept.readAll()).trimmed();
        kept.close();

        // Served from the certificate: the same lease, and the server is not asked.
        const QString logBefore = daemon.log();
        QCOMPARE(nivralic_code_name(nivralic_acquire(client, "Vesk", "1.0", &options, &lease)), "ok");
        QCOMPARE(QString::fromLatin1(nivralic_lease_id(lease)), leaseId);
        QCOMPARE(nivralic_lease_borrowed_until(lease), until);
        nivralic_release(lease);
        QCOMPARE(daemon.log().size(), logBefore.size());
        // With no network at all.
        QProcess offline;
        offline.start(QStringLiteral("unshare"), {"-n", NIVRALIC_EXAMPLE_C_PATH, "--user", "ann", "--host", "ws-ann",
                                                  "--hold", "0", QString::fromLatin1(servers), "Vesk", "1.0"});
        QVERIFY(offline.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(offline.readAllStandardOutput()),
                 QStringLiteral("granted %1\nborrowed until %2\nreleased ok\n").arg(leaseId).arg(until));

        // Keeps host and version fixed and varies certificate, product and user, so each refusal
        // below can be put down to the one thing that changed. The temporary from toLatin1() lives
        // until the call has returned.
        const auto check = [](const QString &text, const char *product, const char *user) {
            nivralic_options holder{};
            holder.user = user;
            holder.host = "ws-ann";
            return QString::fromLatin1(
                nivralic_code_name(nivralic_check_borrowed(text.toLatin1().constData(), product, "1.0", &holder)));
        };
        // The untouched certificate is accepted first, as the baseline for the refusals that
        // follow.
        QCOMPARE(check(certificate, "Vesk", "ann"), QStringLiteral("ok"));
#ifndef NIVRA_SANITIZED
        // The same through the Python module (Debian's interpreter cannot
        // load a library built with a sanitizer).
        QProcess python;
        // Starts from the test's own environment, which carries NIVRALIC_STATE_DIR along to
        // Python.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(NIVRA_SOURCE_DIR "/python"));
        environment.insert(QStringLiteral("NIVRALIC_LIBRARY"), QStringLiteral(NIVRALIC_LIBRARY_PATH));
        // Keeps Python from writing its cache into the source tree.
        environment.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
        python.setProcessEnvironment(environment);
        python.start(QStringLiteral("/usr/bin/python3"),
                     {"-c", "import sys, nivralic; c = sys.argv[1]; "
                            "print(nivralic.check_borrowed(c, 'Vesk', '1.0', user='ann', host='ws-ann'), "
                            "nivralic.check_borrowed(c, 'Vesk', '1.0', user='bob', host='ws-ann'))",
                      certificate});
        QVERIFY(python.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(python.readAll()), QStringLiteral("ok borrow_other_holder\n"));
#endif
        QCOMPARE(check(certificate, "Zed", "ann"), QStringLiteral("borrow_wrong_product"));
        QCOMPARE(check(certificate, "Vesk", "bob"), QStringLiteral("borrow_other_holder"));
        // Only the end is moved, to 2099; altered() leaves the old signature, which no longer
        // fits.
        QJsonObject longer = payloadOf(certificate);
        longer.insert("end", "2099-01-01T00:00:00Z");
        QCOMPARE(check(altered(certificate, longer), "Vesk", "ann"), QStringLiteral("borrow_invalid"));
        QCOMPARE(check(QStringLiteral("nivralic-borrow-1.e30.e30"), "Vesk", "ann"), QStringLiteral("borrow_invalid"));
        QString errorText;
        // This signature does hold under the key its payload names, so the answer is
        // "borrow_untrusted" and not "borrow_invalid": the library also minds whose key it is.
        const std::unique_ptr<PrivateKey> otherKey = PrivateKey::generate(errorText);
        QCOMPARE(check(signedBy(*otherKey, longer), "Vesk", "ann"), QStringLiteral("borrow_untrusted"));
        // The server's signing key lies beside the journal, under the database's name with
        // ".borrowkey" added. The pointer is checked before it is used, as reading can fail.
        const std::unique_ptr<PrivateKey> serverKey = PrivateKey::read(database + QStringLiteral(".borrowkey"), errorText);
        QVERIFY2(serverKey, qPrintable(errorText));
        // The same changed payload is accepted under the server's key, which shows that the
        // refusal above came from the key and not from the new end.
        QCOMPARE(check(signedBy(*serverKey, longer), "Vesk", "ann"), QStringLiteral("ok"));
        QJsonObject ended = payloadOf(certificate);
        // A minute in the past, and signed by the server's key, so nothing but the end can be the
        // reason for the refusal.
        ended.insert("end", QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate));
        QCOMPARE(check(signedBy(*serverKey, ended), "Vesk", "ann"), QStringLiteral("borrow_expired"));
        // The clock set back two hours from a time the library saw.
        writeFile(state.filePath(QStringLiteral("clock")), QByteArray::number(QDateTime::currentSecsSinceEpoch() + 7200));
        QCOMPARE(check(certificate, "Vesk", "ann"), QStringLiteral("clock_set_back"));
        // With the certificate refused, the acquire turns to the server, where the only seat is
        // already out on ann's own loan.
        QCOMPARE(nivralic_code_name(nivralic_acquire(client, "Vesk", "1.0", &options, &lease)), "all_taken");
        // Back to the present; otherwise the steps below would still meet a clock set back.
        writeFile(state.filePath(QStringLiteral("clock")), QByteArray::number(QDateTime::currentSecsSinceEpoch()));

        // Given back early: the seat is free, and the certificate gone.
        QCOMPARE(nivralic_code_name(nivralic_return(client, "Vesk", "1.0", &options)), "ok");
        QVERIFY(!kept.exists());
        HttpClient carl;
        QCOMPARE(seatAnswerAs(carl, daemon.port(), "Vesk", "1.0", "carl", "ws-carl"), QString());

        // After its end, no server and no seat.
        QCOMPARE(nivralic_code_name(nivralic_borrow(client, "Zed", "1.0", 60, &options, &lease)), "ok");
        nivralic_release(lease);
        daemon.sendSignal(SIGTERM);
        // With the daemon gone, the next acquire can be served only from the kept certificate, and
        // it has to come before the 2 seconds are over.
        QCOMPARE(daemon.waitForExit(), 0);
        QCOMPARE(nivralic_code_name(nivralic_acquire(client, "Zed", "1.0", &options, &lease)), "ok");
        nivralic_release(lease);
        // 2.5 seconds from here is past the 2-second end, however quickly the steps above ran.
        QTest::qWait(2500);
        // The answer names the loan's end as the cause, although the server cannot be reached
        // either.
        QCOMPARE(nivralic_code_name(nivralic_acquire(client, "Zed", "1.0", &options, &lease)), "borrow_expired");
        // Vesk's certificate went when it was returned, and the expired one of Zed is not left
        // behind.
        QVERIFY(QDir(state.filePath(QStringLiteral("borrowed"))).isEmpty());
        nivralic_client_free(client);
        // The temporary directory is removed at the end of this test, so later tests must not be
        // pointed at it.
        qunsetenv("NIVRALIC_STATE_DIR");
    }

    // nivralic-client borrows for an administrator's or a script's own use,
    // shows borrowed seats in its status, and gives them back.
    void theClientToolBorrowsAndReturns()
    {
        Daemon daemon;
        QTemporaryDir state;
        // The runs of the tool below share this directory, which is how "return" finds the
        // certificate that "borrow" kept.
        qputenv("NIVRALIC_STATE_DIR", state.path().toUtf8());
        writeFile(daemon.path(QStringLiteral("seats.policy")), "BORROW 8h product:Vesk USER ann\n");
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "1.", 1)},
                              "policyFile=" + daemon.path(QStringLiteral("seats.policy")).toUtf8()
                                  + "\nusageDatabase=" + daemon.path(QStringLiteral("usage.db")).toUtf8() + "\n"));
        const QString server = QStringLiteral("127.0.0.1:%1").arg(daemon.port());
        const QStringList ann{"--user", "ann", "--host", "ws-ann"};
        const ClientRun refused = runClient(QStringList{"borrow", server, "Vesk", "1.0", "--for", "2h", "--user", "bob"});
        // A refusal by the server exits with 2, while having nothing to return, further down,
        // exits with 1, so a script can tell them apart.
        QCOMPARE(refused.exitCode, 2);
        QCOMPARE(refused.output, QStringLiteral("denied: Borrowing a seat of Vesk of version 1.0 is not allowed by the "
                                                "seat policy.\n"));
        // A bare number is refused instead of being taken in some default unit.
        QCOMPARE(runClient(QStringList{"borrow", server, "Vesk", "1.0", "--for", "2"} + ann).output,
                 QStringLiteral("nivralic-client: --for: '2' is not a duration: write a whole number from 1 up and its "
                                "unit, as in 30s, 20m, 8h or 14d\n"));
        const ClientRun borrowed = runClient(QStringList{"borrow", server, "Vesk", "1.0", "--for", "2h"} + ann);
        QCOMPARE(borrowed.exitCode, 0);
        // The lease id and the end differ from run to run, so only their form is checked: twelve
        // hexadecimal digits, and a UTC time to the second.
        QVERIFY2(QRegularExpression("^borrowed: license L, lease [0-9a-f]{12}, until \\d{4}-\\d\\d-\\d\\dT[0-9:]{8}Z\n$")
                     .match(borrowed.output)
                     .hasMatch(),
                 qPrintable(borrowed.output));
        const ClientRun status = runClient({"status", server});
        QVERIFY2(status.output.contains(QStringLiteral(" borrowed until ")), qPrintable(status.output));
        QCOMPARE(runClient(QStringList{"return", server, "Vesk", "1.0"} + ann).output, QStringLiteral("returned\n"));
        QVERIFY(!runClient({"status", server}).output.contains(QStringLiteral(" borrowed until ")));
        const ClientRun again = runClient(QStringList{"return", server, "Vesk", "1.0"} + ann);
        QCOMPARE(again.exitCode, 1);
        // The message speaks of this machine because the tool looks for a certificate kept
        // locally; the first return removed it.
        QVERIFY2(again.output.contains(QStringLiteral("no seat of Vesk 1.0 is borrowed on this machine for ann")),
                 qPrintable(again.output));
        qunsetenv("NIVRALIC_STATE_DIR");
    }

    // Without a journal nothing could remember a lent seat across a restart:
    // nothing is lent, and the client is told why.
    void withoutAJournalNothingIsLent()
    {
        Daemon daemon;
        // The rule allows everyone every product, so the refusal cannot come from the policy. The
        // reason code is the same as for a missing rule; only the message tells the two apart.
        writeFile(daemon.path(QStringLiteral("seats.policy")), "BORROW 1h *\n");
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "1.", 1)},
                              "policyFile=" + daemon.path(QStringLiteral("seats.policy")).toUtf8() + "\n"));
        const QJsonObject refused = borrowAs(daemon.port(), "Vesk", "ann", 600);
        QCOMPARE(refused.value("reason").toString(), QStringLiteral("borrow_not_allowed"));
        QCOMPARE(refused.value("message").toString(),
                 QStringLiteral("This license server lends no seats: it keeps no usage journal to remember them "
                                "across restarts."));
        // Ordinary seats are still given out without a journal, and the refused loan did not use
        // up the only one.
        HttpClient bob;
        QCOMPARE(seatAnswerAs(bob, daemon.port(), "Vesk", "1.0", "bob", "ws-bob"), QString());
    }
};

// Runs the tests under a QCoreApplication, which needs no display but gives the event loop that
// processes and timed waits use. The moc output is included below because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(TestBorrow)
#include "tst_borrow.moc"
