#include "ClientTool.h"
#include "Daemon.h"
#include "HttpClient.h"
#include "LicenseFiles.h"
#include "MetricsText.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>

namespace {

// The status code, headers and body of one GET from a source address of
// loopback's.
ParsedResponse getFrom(const QString &source, quint16 port, const QByteArray &path)
{
    HttpClient client;
    client.socket().bind(QHostAddress(source));
    ParsedResponse response;
    if (client.connectTo(port)) {
        client.send(httpRequest("GET", path));
        client.readResponse(response);
    }
    return response;
}

QString licenseText(const QString &id, int count)
{
    return QString::fromUtf8(licenseFileText({licenseEntity(id, QStringLiteral("Vesk"), QStringLiteral("5."), count)}));
}

} // namespace

class TestTrust : public QObject {
    Q_OBJECT

private:
    // Runs nivralic-license and fails the test when it does not succeed.
    static void tool(const QStringList &arguments)
    {
        const ClientRun run = runLicenseTool(arguments);
        QVERIFY2(run.exitCode == 0, qPrintable(arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") + run.output));
    }

private slots:
    // Asked for, help and the version are answers, not usage errors.
    void licenseToolHelpAndVersion()
    {
        ClientRun run = runLicenseTool({QStringLiteral("--help")});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.output.startsWith(QStringLiteral("usage: nivralic-license keygen")), qPrintable(run.output));
        run = runLicenseTool({QStringLiteral("--version")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.output, QStringLiteral("nivralic-license 1.2.0\n"));
        QCOMPARE(runLicenseTool({QStringLiteral("--bogus")}).exitCode, 2);
    }

    // The vendor's round: keys, signed files (one per key of a rotation, one
    // bound to this server), and the files a server must not load.
    void signedLicenseFiles()
    {
        Daemon daemon;
        const QString keys = daemon.path(QStringLiteral("vendor.pub"));
        tool({"keygen", daemon.path("old.key"), daemon.path("old.pub")});
        tool({"keygen", daemon.path("new.key"), daemon.path("new.pub")});
        QCOMPARE(QFileInfo(daemon.path("new.key")).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        QFile both(keys);
        QVERIFY(both.open(QIODevice::WriteOnly));
        for (const char *name : {"old.pub", "new.pub"}) {
            QFile key(daemon.path(QLatin1String(name)));
            QVERIFY(key.open(QIODevice::ReadOnly));
            both.write(key.readAll());
        }
        both.close();

        QDir().mkpath(daemon.licenseDir());
        const auto licenseFile = [&](const QString &name, const QString &id, int count) {
            const QString path = QDir(daemon.licenseDir()).filePath(name);
            writeFile(path, licenseText(id, count).toUtf8());
            return path;
        };
        tool({"sign", "--key", daemon.path("old.key"), licenseFile("old.lic", "OLD", 2)});
        tool({"sign", "--key", daemon.path("new.key"), "--server", "site-7", licenseFile("bound.lic", "BOUND", 3)});
        tool({"sign", "--key", daemon.path("new.key"), "--server", "site-8", licenseFile("elsewhere.lic", "ELSEWHERE", 4)});
        const QString tampered = licenseFile("tampered.lic", "TAMPERED", 5);
        tool({"sign", "--key", daemon.path("new.key"), tampered});
        QFile file(tampered);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray text = file.readAll().replace("\"count\": 5", "\"count\": 500");
        file.resize(0);
        file.write(text);
        file.close();
        licenseFile("unsigned.lic", "UNSIGNED", 6);
        const ClientRun verified = runLicenseTool({"verify", "--keys", keys, tampered});
        QCOMPARE(verified.exitCode, 1);
        QVERIFY2(verified.output.contains("License signature does not verify"), qPrintable(verified.output));

        daemon.writeConfig(0, false, QStringLiteral("127.0.0.1"),
                           "licensePublicKeys=" + keys.toUtf8() + "\nserverId=site-7\n");
        QString output;
        QCOMPARE(runDaemon({"--server-id", "-c", daemon.iniPath()}, output), 0);
        QCOMPARE(output, QStringLiteral("site-7\n"));
        QVERIFY(daemon.start());
        QVERIFY(daemon.waitForListening());

        const QJsonObject status = statusOf(daemon.port());
        QStringList loaded;
        for (const QJsonValue license : status.value("licenses").toArray())
            loaded << license.toObject().value("id").toString();
        QCOMPARE(loaded, (QStringList{"OLD", "BOUND"}));
        QHash<QString, QString> rejected;
        for (const QJsonValue entry : status.value("rejectedFiles").toArray())
            rejected.insert(entry.toObject().value("file").toString(), entry.toObject().value("reason").toString());
        QCOMPARE(rejected.value("tampered.lic"), QStringLiteral("License signature does not verify: the file was changed after signing"));
        QCOMPARE(rejected.value("unsigned.lic"), QStringLiteral("License file is not signed"));
        QCOMPARE(rejected.value("elsewhere.lic"), QStringLiteral("License file is bound to other servers (this server's id is 'site-7')"));
        QCOMPARE(rejected.size(), 3);
        QCOMPARE(status.value("serverId").toString(), QStringLiteral("site-7"));
        QCOMPARE(status.value("licenseSignatures").toObject().value("keys").toArray().size(), 2);
        QCOMPARE(sampleValue(metricsOf(daemon.port()), "nivralic_rejected_license_files"), 3.0);
        QVERIFY(daemon.log().contains(QStringLiteral("License file %1 left out: License signature does not verify").arg(tampered)));

        const QByteArray page = withoutCellLabels(fetch(daemon.port(), "/").body);
        QVERIFY(page.contains("<td>tampered.lic</td><td>License signature does not verify: the file was changed after signing</td>"));
        QVERIFY(page.contains("checked: files must be signed with key"));
        HttpClient holder;
        QVERIFY(lease(holder, daemon.port(), "Vesk", "5.1"));
    }

    void unusableKeyFileStopsTheStart()
    {
        Daemon daemon;
        QDir().mkpath(daemon.licenseDir());
        writeFile(daemon.path("keys.pub"), "no key here\n");
        daemon.writeConfig(0, false, QStringLiteral("127.0.0.1"), "licensePublicKeys=" + daemon.path("keys.pub").toUtf8() + "\n");
        QString output;
        QCOMPARE(runDaemon({"-c", daemon.iniPath()}, output), 1);
        QVERIFY2(output.contains(QStringLiteral("'licensePublicKeys': %1 holds no public key").arg(daemon.path("keys.pub"))),
                 qPrintable(output));
        QCOMPARE(runDaemon({"--check-config", "--user", "root", "-c", daemon.iniPath()}, output), 1);
        QVERIFY2(output.contains(QStringLiteral("problem: 'licensePublicKeys'")), qPrintable(output));
    }

    // What the server knows of its use is for statusAllow's networks; seats
    // and the page's own files stay open to all.
    void statusAllow_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        for (const char *path : {"/", "/status.json", "/metrics", "/usage.json?from=2026-01-01", "/usage/sessions.csv"}) {
            QTest::addRow("%s from an allowed address", path) << "127.0.0.1" << QByteArray(path) << (path[1] == 'u' ? 404 : 200);
            QTest::addRow("%s from elsewhere", path) << "127.0.0.2" << QByteArray(path) << 403;
        }
        QTest::newRow("static file from elsewhere") << "127.0.0.2" << QByteArray("/static/stats/img/favicon.ico") << 200;
    }

    void statusAllow()
    {
        QFETCH(QString, source);
        QFETCH(QByteArray, path);
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 1)}, "statusAllow=127.0.0.1\n"));
        const ParsedResponse response = getFrom(source, daemon.port(), path);
        QTEST(response.statusLine.section(QLatin1Char(' '), 1, 1).toInt(), "status");
        QFETCH(int, status);
        if (status == 403) {
            QCOMPARE(response.body, QByteArray("Forbidden: this address may not read the server's status\n"));
            QVERIFY(daemon.waitForLog(QStringLiteral("Refused %1 to 127.0.0.2: not in statusAllow").arg(QString::fromUtf8(path))) >= 0);
            HttpClient holder;
            holder.socket().bind(QHostAddress(source));
            QVERIFY(lease(holder, daemon.port(), "Vesk", "5.1"));
        }
        if (!path.startsWith("/static/")) {
            QCOMPARE(response.headers.value("X-Content-Type-Options"), QStringLiteral("nosniff"));
            QCOMPARE(response.headers.value("Cache-Control"), QStringLiteral("no-store"));
            QCOMPARE(response.headers.value("Content-Security-Policy"), QStringLiteral("frame-ancestors 'none'"));
        }
    }
};

QTEST_GUILESS_MAIN(TestTrust)
#include "tst_trust.moc"
