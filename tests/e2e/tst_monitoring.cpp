// The monitoring endpoints of the real daemon: /status.json agrees with the
// page, and /metrics passes promtool and counts exactly what a scripted run
// of grants, denials, lease ends, a reload and a restart did.
#include "Daemon.h"
#include "HttpClient.h"
#include "LicenseFiles.h"
#include "MetricsText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace {

// Built once and sent three times by metricsCountAScriptedRun on the connection that holds a
// lease.
const QByteArray heartbeat = httpRequest("POST", "/", "{\"heartbeat\": true}");

} // namespace

// Each slot launches a daemon of its own, so no slot sees counters or leases left by another, and
// the slots can run in any order or alone.
class TestMonitoring : public QObject {
    Q_OBJECT

private slots:
    void statusJsonAgreesWithThePage()
    {
        Daemon daemon;
        // The two licenses differ in kind: P-2 has two seats, while the count of 0 on Q-0 has to
        // come out as "no limit" further down.
        QVERIFY(daemon.launch({licenseEntity("P-2", "P", "1", 2), licenseEntity("Q-0", "Q", "1", 0)}));
        HttpClient holder;
        QVERIFY(lease(holder, daemon.port(), "P", "1.5"));

        const ParsedResponse json = fetch(daemon.port(), "/status.json");
        QVERIFY(json.statusLine.contains(QLatin1String("200")));
        QCOMPARE(json.headers.value(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
        const QJsonObject status = QJsonDocument::fromJson(json.body).object();
        // The rows below are searched for as bare <td> cells, so the page goes through
        // withoutCellLabels first.
        const QByteArray page = withoutCellLabels(fetch(daemon.port(), "/").body);

        QCOMPARE(status.value(QStringLiteral("clients")).toArray().size(), 1);
        const QJsonObject client = status.value(QStringLiteral("clients")).toArray().first().toObject();
        // The four cells are looked for as one unbroken string, so they must stand side by side in
        // this order; the same values scattered over the page would not do.
        QVERIFY(page.contains(QStringLiteral("<td>%1</td><td>%2</td><td>%3</td><td>%4</td>")
                                  .arg(client.value("ip").toString(), client.value("licenseId").toString(),
                                       client.value("product").toString(), client.value("version").toString())
                                  .toUtf8()));
        const QJsonArray licenses = status.value(QStringLiteral("licenses")).toArray();
        QCOMPARE(licenses.size(), 2);
        for (const QJsonValue value : licenses) {
            const QJsonObject license = value.toObject();
            // The first arg() fills %1 to %5 in one pass from strings, and the second puts the
            // client count, a JSON number, into the %6 that is left.
            const QString row = QStringLiteral("<td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td>")
                                    .arg(license.value("id").toString(), license.value("product").toString(),
                                         license.value("version").toString(), license.value("countText").toString(),
                                         license.value("freeSeats").toString())
                                    .arg(license.value("clientCount").toInt());
            QVERIFY2(page.contains(row.toUtf8()), qPrintable(row));
        }
        // Listed by id, last first.
        QCOMPARE(licenses[0].toObject().value("count").toString(), QStringLiteral("0"));
        // Index 0 is Q-0, because the list runs from the last id to the first. Its count stays the
        // raw "0"; only countText words it.
        QCOMPARE(licenses[0].toObject().value("countText").toString(), QStringLiteral("no limit"));
        QCOMPARE(licenses[1].toObject().value("countText").toString(), QStringLiteral("2"));
        // Two seats less the one held by the client above leaves 1. toString() gives an empty
        // string for a JSON number, so these checks also pin the values as strings.
        QCOMPARE(licenses[1].toObject().value("freeSeats").toString(), QStringLiteral("1"));
        QCOMPARE(status.value(QStringLiteral("port")).toString(), QString::number(daemon.port()));
    }

    void metricsCountAScriptedRun()
    {
        Daemon daemon;
        // N-1 offers one more seat for P but is node-locked. If the daemon served it, the third
        // client below would get a grant and the denial counts would be wrong.
        QVERIFY(daemon.launch({licenseEntity("P-2", "P", "1", 2), licenseEntity("Q-0", "Q", "1", 0),
                               licenseEntity("N-1", "P", "1", 1, "", "Nodelocked")}));
        // Good only until the SIGHUP below; after the restart the port has to be asked for again.
        const quint16 port = daemon.port();
        // The first denial of a product must show as an increase from 0.
        const QByteArray before = metricsOf(port);
        // sampleValue gives -1 for a sample that is not there, as the N-1 rows further down rely
        // on, so 0 shows that the series is exported before any denial.
        QCOMPARE(sampleValue(before, "nivralic_denials_total{reason=\"all_taken\",product=\"P\"}"), 0.0);
        QCOMPARE(sampleValue(before, "nivralic_license_denials_total{license=\"P-2\",product=\"P\"}"), 0.0);

        HttpClient first, second, third, timingOut;
        // These two leases use up both seats of P-2, so the next request for P has to be denied
        // with all_taken.
        QVERIFY(lease(first, port, "P", "1"));
        QVERIFY(lease(second, port, "P", "1"));
        ParsedResponse response;
        // acquire succeeds when an answer came, whatever it says; isGrant then tells a grant from
        // a denial.
        QVERIFY(acquire(third, port, "P", "1", response));
        QVERIFY(!isGrant(response));
        HttpClient unknown;
        // The quotes in the product name test label escaping: the metric has to show them as \" in
        // the expected list.
        QVERIFY(acquire(unknown, port, "Nope \"quoted\"", "1", response));
        QVERIFY(!isGrant(response));
        // Each answer is read before the next heartbeat goes out, so three have been handled when
        // the loop ends.
        for (int i = 0; i < 3; ++i) {
            first.send(heartbeat);
            QVERIFY(first.readResponse(response));
        }
        // This client never sends a heartbeat, so its lease ends by timeout. Nobody else holds Q-0
        // yet, which makes the release line awaited below its own.
        QVERIFY(lease(timingOut, port, "Q", "1"));
        first.close();
        // A body that is no JSON ends the lease from the daemon's side, so the test waits for the
        // hang-up instead of closing.
        second.send(httpRequest("POST", "/", "not json"));
        QVERIFY(second.waitForClose());
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'Q-0'"), 15000) >= 0);

        // No signal is sent: the new file alone has to set off the reload. It counts as one
        // rejected file, while the reload itself counts as done and not as failed.
        writeFile(daemon.licenseDir() + QStringLiteral("/broken.lic"), "{ not json");
        QVERIFY(QTest::qWaitFor([&] { return sampleValue(metricsOf(port), "nivralic_reloads_total") == 1; }, 5000));

        HttpClient stopped;
        // The fourth and last grant, held across the restart so that one lease ends with the cause
        // server_stopped.
        QVERIFY(lease(stopped, port, "Q", "1"));
        // The search for "Listening on" starts at this offset; from the beginning of the log it
        // would find the line of the first start and not wait for the restart.
        const int beforeRestart = daemon.log().size();
        daemon.sendSignal(SIGHUP);
        QVERIFY(daemon.waitForLog(QStringLiteral("Listening on"), 10000, beforeRestart) >= 0);
        QVERIFY(stopped.waitForClose());

        QVERIFY(daemon.waitForListening()); // a new port: the configuration asks for any free one
        // Nearly all the events were counted before the SIGHUP, so the totals below hold only if
        // they survive the restart.
        const QByteArray metrics = metricsOf(daemon.port());
        // The 4 grants are first, second, timingOut and stopped, and each of them ends by a
        // different cause. A value of -1 means the sample must be absent, while 0 means it must be
        // present and zero.
        const QList<QPair<QString, double>> expected{
            {"nivralic_grants_total", 4},
            {"nivralic_denials_total{reason=\"all_taken\",product=\"P\"}", 1},
            {"nivralic_denials_total{reason=\"no_license\",product=\"Nope \\\"quoted\\\"\"}", 1},
            {"nivralic_heartbeats_total", 3},
            {"nivralic_releases_total{cause=\"closed\"}", 1},
            {"nivralic_releases_total{cause=\"malformed_heartbeat\"}", 1},
            {"nivralic_releases_total{cause=\"heartbeat_timeout\"}", 1},
            {"nivralic_releases_total{cause=\"server_stopped\"}", 1},
            {"nivralic_releases_total{cause=\"write_failed\"}", 0},
            {"nivralic_reloads_total", 1},
            {"nivralic_reload_failures_total", 0},
            {"nivralic_rejected_license_files", 1},
            {"nivralic_denials_total{reason=\"no_license\",product=\"Q\"}", 0},
            {"nivralic_license_denials_total{license=\"P-2\",product=\"P\"}", 1},
            {"nivralic_license_seats{license=\"P-2\",product=\"P\"}", 2},
            {"nivralic_license_seats{license=\"Q-0\",product=\"Q\"}", 0},
            {"nivralic_license_unlimited{license=\"P-2\",product=\"P\"}", 0},
            {"nivralic_license_unlimited{license=\"Q-0\",product=\"Q\"}", 1},
            {"nivralic_license_seats_in_use{license=\"P-2\",product=\"P\"}", 0},
            // Node-locked: never served here, so no seats to count.
            {"nivralic_license_seats{license=\"N-1\",product=\"P\"}", -1},
            {"nivralic_license_seats_in_use{license=\"N-1\",product=\"P\"}", -1},
            {"nivralic_connected_clients", 0},
            {"nivralic_open_connections", 1},
            {"nivralic_build_info{version=\"1.2.0\"}", 1},
        };
        // Comparing doubles with == is exact here, as small whole numbers have exact values. A
        // mismatch prints the sample's name and the whole scrape.
        for (const auto &sample : expected)
            QVERIFY2(sampleValue(metrics, sample.first) == sample.second, qPrintable(sample.first + "\n" + metrics));
        // These differ from run to run, so only lower bounds are checked, such as more descriptors
        // than the three standard ones.
        QVERIFY(sampleValue(metrics, "process_open_fds") > 3);
        QVERIFY(sampleValue(metrics, "process_resident_memory_bytes") > 1e6);
        QVERIFY(sampleValue(metrics, "process_cpu_seconds_total") > 0);
        QVERIFY(sampleValue(metrics, "process_threads") >= 2);

        const QString complaints = promtoolComplaints(metrics);
        QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
    }

    // The example alert rules, run by promtool on series recorded from the
    // daemon: one scrape before the first denial, one after, each minute.
    void exampleAlertsFireOnTheFirstDenial()
    {
        // The rules are checked by themselves first, so a mistake in the rule file shows up here
        // and not as a failed alert test.
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("rules"), QStringLiteral(NIVRA_ALERT_RULES)});
        QVERIFY2(check.waitForFinished(30000) && check.exitCode() == 0, check.readAll().constData());

        Daemon daemon;
        // With a single seat, one lease means 1 of 1 in use, which is over the 90 % of the
        // nearly-full alert, and the next request is the first denial.
        QVERIFY(daemon.launch({licenseEntity("P-1", "P", "1", 1)}));
        const QByteArray before = metricsOf(daemon.port());
        HttpClient holder, denied;
        QVERIFY(lease(holder, daemon.port(), "P", "1"));
        ParsedResponse response;
        QVERIFY(acquire(denied, daemon.port(), "P", "1", response));
        QVERIFY(!isGrant(response));
        const QByteArray after = metricsOf(daemon.port());

        QByteArray series;
        for (const QByteArray &line : after.split('\n')) {
            // The value follows the last space; an earlier space may belong to a label value, so
            // splitting at the first would cut the name short.
            const int space = line.lastIndexOf(' ');
            if (line.startsWith('#') || space < 0 || line.startsWith("process_"))
                continue;
            const QByteArray name = line.left(space);
            const double first = sampleValue(before, QString::fromUtf8(name));
            // A sample missing from the first scrape becomes "_", promtool's mark for no value at
            // that minute.
            QByteArray values = first < 0 ? QByteArray("_") : QByteArray::number(first);
            // Minute 0 has the value from before and minutes 1 to 30 the one from after, so the
            // denial counter reads "0 1 1 1 ...", which goes on past the last evaluation at 20m.
            for (int minute = 1; minute <= 30; ++minute)
                values += ' ' + line.mid(space + 1);
            // The name has double quotes around its label values, so YAML gets it in single
            // quotes.
            series += "      - series: '" + name + "'\n        values: '" + values + "'\n";
        }
        // The spaces inside the literals are YAML structure and must line up with those of the
        // series above. At 2m the denial is one minute old; at 20m the seat has been taken for
        // longer than 15 minutes. The empty list demands that no alert fires, since nobody asked
        // for an unlicensed product.
        const QByteArray tests = "rule_files: ['" NIVRA_ALERT_RULES "']\n"
                                 "evaluation_interval: 1m\n"
                                 "tests:\n"
                                 "  - interval: 1m\n"
                                 "    input_series:\n" + series +
                                 "    alert_rule_test:\n"
                                 "      - eval_time: 2m\n"
                                 "        alertname: NivralicSeatsExhausted\n"
                                 "        exp_alerts:\n"
                                 "          - exp_labels: {severity: warning, reason: all_taken, product: P}\n"
                                 "            exp_annotations: {summary: 'Every seat of P was taken when a client asked'}\n"
                                 "      - eval_time: 20m\n"
                                 "        alertname: NivralicLicenseNearlyFull\n"
                                 "        exp_alerts:\n"
                                 "          - exp_labels: {severity: info, license: P-1, product: P}\n"
                                 "            exp_annotations: {summary: 'License P-1 has had 90 % of its seats or more in use for 15 minutes'}\n"
                                 "      - eval_time: 20m\n"
                                 "        alertname: NivralicProductNotLicensed\n"
                                 "        exp_alerts: []\n";
        const QString testFile = daemon.path(QStringLiteral("rules.test.yml"));
        writeFile(testFile, tests);
        QProcess promtool;
        promtool.setProcessChannelMode(QProcess::MergedChannels);
        promtool.start(QStringLiteral("promtool"), {QStringLiteral("test"), QStringLiteral("rules"), testFile});
        QVERIFY(promtool.waitForFinished(30000));
        // The generated test file is printed after promtool's output, because it lies in the
        // daemon's directory and is not kept in the sources.
        QVERIFY2(promtool.exitCode() == 0, (promtool.readAll() + "\n" + tests).constData());
    }
};

// Runs the slots on a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestMonitoring)
#include "tst_monitoring.moc"
