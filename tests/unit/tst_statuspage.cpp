/*
 * Builds server, client, license and cluster values by hand and checks what becomes of them as
 * JSON data and as the HTML status page. The helpers license(), client() and info() supply the
 * same values to both, so a test can compare a JSON field with the table cell that shows it.
 * Nothing is served over the network. Times and expiry dates that the output measures against now
 * are set relative to the current time, so the expected texts hold on any day.
 */
#include "HttpClient.h"
#include "cluster/ClusterNode.h"
#include "pages/StatusPage.h"
#include "server/RuntimeHosts.h"

#include <QTest>

#include <climits>

using namespace LicenseServer;

// Compared as JSON text, so that a failure shows both sides.
#define COMPARE_JSON(actual, expected) \
    QCOMPARE(QString::fromStdString((actual).dump()), QString::fromStdString(nlohmann::json(expected).dump()))

namespace {

// By default a license has 3 seats and neither an issue nor an expiry date. An invalid QDate
// stands for a date that is not set.
LicenseRecord license(const QString &id, const QDate &issued = {}, const QDate &expires = {}, qint32 count = 3)
{
    return LicenseRecord(QStringLiteral("Vesk"), QStringLiteral("5."), issued, expires, {}, {}, count, id);
}

// The port tells clients apart: 40001 gives user40001 and lease40001. The host name carries markup
// on purpose, so that a row on the page shows whether it is escaped, while the JSON must keep it
// as it is.
ActiveClient client(const QString &address, quint16 port, const QString &licenseId, int startedSecondsAgo)
{
    return ActiveClient{address, port, license(licenseId), QStringLiteral("5.2.1"),
                        QDateTime::currentDateTime().addSecs(-startedSecondsAgo), QStringLiteral("user%1").arg(port),
                        QStringLiteral("<i>ws</i>"), QStringLiteral("lease%1").arg(port)};
}

// The tests write table cells as plain <td>text</td>, so they look at the page after
// withoutCellLabels() has gone over it.
QByteArray pageCells(const StatusSnapshot &snapshot)
{
    return withoutCellLabels(renderStatusPage(snapshot));
}

// The start time is now, which makes the uptime "just now". The runtime hosts are one network
// address and the loopback address, because the page words the two differently.
ServerSummary info()
{
    ServerSummary info;
    info.version = QStringLiteral("1.2.0");
    info.configFile = QStringLiteral("/etc/nivra.ini");
    info.licenseDirectory = QStringLiteral("/srv/licenses");
    info.host = QHostAddress(QStringLiteral("0.0.0.0"));
    info.port = 8470;
    info.runtimeHosts = {QHostAddress(QStringLiteral("192.168.1.10")), QHostAddress(QStringLiteral("127.0.0.1"))};
    info.startTime = QDateTime::currentDateTime();
    return info;
}

} // namespace

class TestStatusPage : public QObject {
    Q_OBJECT

private slots:
    void formatsDurations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // Zero has words of its own, since leaving out all parts that are zero would leave an
        // empty text.
        QTest::newRow("zero") << qint64(0) << "just now";
        QTest::newRow("59 s") << qint64(59) << "59 sec";
        QTest::newRow("one hour") << qint64(3600) << "1 h";
        // 3661 is 3600 + 60 + 1, one of each part below a day.
        QTest::newRow("3661 s") << qint64(3661) << "1 h, 1 min, 1 sec";
        QTest::newRow("one day") << qint64(86400) << "1 d";
        QTest::newRow("all parts") << qint64(90061) << "1 d, 1 h, 1 min, 1 sec";
        // Parts that are zero are left out, here the hours and seconds, and days are not gathered
        // into larger units.
        QTest::newRow("many days") << qint64(40 * 86400 + 120) << "40 d, 2 min";
        // A negative duration counts back from a full day: 86400 - 5 = 86395 seconds, which is 23
        // h, 59 min and 55 sec.
        QTest::newRow("5 s in the future") << qint64(-5) << "23 h, 59 min, 55 sec";
    }

    void formatsDurations()
    {
        QFETCH(qint64, seconds);
        QTEST(QString::fromStdString(formatDuration(seconds)), "text");
    }

    // This overload takes a point in time and measures from there to now.
    void durationSinceNow() { QCOMPARE(formatDuration(QDateTime::currentDateTime()), std::string("just now")); }

    void runtimeHosts()
    {
        // A specific address comes back as the only entry, whether or not this computer has it.
        // The IPv6 wildcard "::" is treated the same way and is not expanded.
        for (const QString &specific : {QStringLiteral("192.168.1.10"), QStringLiteral("::"), QStringLiteral("127.0.0.1")}) {
            const QList<QHostAddress> hosts = findRuntimeHosts(QHostAddress(specific));
            QCOMPARE(hosts, QList<QHostAddress>{QHostAddress(specific)});
        }
        // The IPv4 wildcard is expanded into the computer's own addresses. Loopback must come last
        // and once; on a computer without a network it may be the only entry, and the checks still
        // hold.
        const QList<QHostAddress> any = findRuntimeHosts(QHostAddress(QStringLiteral("0.0.0.0")));
        QCOMPARE(any.last(), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(any.count(QHostAddress(QHostAddress::LocalHost)), 1);
        for (const QHostAddress &address : any)
            QVERIFY(address.protocol() == QAbstractSocket::IPv4Protocol && address.toIPv4Address() != 0);
    }

    void dataForEmptyServer()
    {
        ServerSummary server = info();
        server.runtimeHosts = {QHostAddress(QStringLiteral("::"))};
        const nlohmann::json data = buildStatusData(server, {}, {});
        // An empty list must be an array. A json value that was never filled would print as null
        // and fail here.
        COMPARE_JSON(data["clients"], nlohmann::json::array());
        COMPARE_JSON(data["licenses"], nlohmann::json::array());
        COMPARE_JSON(data["runtime_hosts"], nlohmann::json::array({"::"}));
        COMPARE_JSON(data["version"], "1.2.0");
        COMPARE_JSON(data["uptime"], "just now");
        COMPARE_JSON(data["configFile"], "/etc/nivra.ini");
        COMPARE_JSON(data["licenseDirectory"], "/srv/licenses");
        COMPARE_JSON(data["host"], "0.0.0.0");
        // The port is text in the data, although ServerSummary holds a number.
        COMPARE_JSON(data["port"], "8470");
    }

    void dataForClientsAndLicenses()
    {
        const QHash<QString, ActiveClient> clients{
            {"a", client(QStringLiteral("::ffff:10.0.0.7"), 40000, QStringLiteral("B-2"), 3700)},
            {"b", client(QStringLiteral("::1"), 40001, QStringLiteral("B-2"), 5)},
        };
        const QHash<QString, LicenseRecord> licenses{
            {"A-1", license(QStringLiteral("A-1"))},
            {"B-2", license(QStringLiteral("B-2"), QDate(2026, 1, 2), QDate::currentDate().addDays(45))},
        };
        const nlohmann::json data = buildStatusData(info(), clients, licenses);

        // The order of the rows counts, and the client that started 5 seconds ago comes first. The
        // order of the keys within a row does not, because nlohmann::json keeps them sorted.
        const nlohmann::json expectedClients = nlohmann::json::array({
            {{"ip", "::1"}, {"licenseId", "B-2"}, {"product", "Vesk"}, {"version", "5.2.1"}, {"sessionTime", "5 sec"},
             {"user", "user40001"}, {"host", "<i>ws</i>"}, {"leaseId", "lease40001"}, {"certificate", ""}},
            {{"ip", "10.0.0.7"}, {"licenseId", "B-2"}, {"product", "Vesk"}, {"version", "5.2.1"}, {"sessionTime", "1 h, 1 min, 40 sec"},
             {"user", "user40000"}, {"host", "<i>ws</i>"}, {"leaseId", "lease40000"}, {"certificate", ""}},
        });
        COMPARE_JSON(data["clients"], expectedClients);
        // The page lists the same rows, newest first.
        const QByteArray page = pageCells(StatusSnapshot{info(), clients, licenses, {}});
        const int newer = page.indexOf("<tr><td>::1</td><td>B-2</td><td>Vesk</td><td>5.2.1</td><td>5 sec</td>"
                                       "<td>user40001</td><td>&lt;i&gt;ws&lt;/i&gt;</td><td>lease40001</td><td></td></tr>");
        const int older = page.indexOf("<tr><td>10.0.0.7</td><td>B-2</td><td>Vesk</td><td>5.2.1</td><td>1 h, 1 min, 40 sec</td>");
        // indexOf() gives -1 for a row that is not there, so this proves both that the rows exist
        // and that the newer one is above.
        QVERIFY(newer > 0 && older > newer);
        // Licenses are expected in descending order of id, B-2 before A-1. Both clients use B-2,
        // so its clientCount is 2, yet seatsInUse is 0: that number comes from the StatusExtras,
        // which are not passed here. With 45 days left there is no expiryClass yet.
        const nlohmann::json expectedLicenses = nlohmann::json::array({
            {{"id", "B-2"}, {"product", "Vesk"}, {"version", "5."}, {"count", "3"}, {"unlimited", false},
             {"countText", "3"}, {"seatsInUse", 0}, {"freeSeats", "3"}, {"servedHere", true}, {"denials", 0}, {"issueDate", "2026-01-02"},
             {"expirationDate", QDate::currentDate().addDays(45).toString(Qt::ISODate).toStdString()}, {"clientCount", 2},
             {"daysLeft", 45}, {"daysLeftText", "45 days"}, {"expiryClass", ""}},
            {{"id", "A-1"}, {"product", "Vesk"}, {"version", "5."}, {"count", "3"}, {"unlimited", false},
             {"countText", "3"}, {"seatsInUse", 0}, {"freeSeats", "3"}, {"servedHere", true}, {"denials", 0}, {"issueDate", ""},
             {"expirationDate", ""}, {"clientCount", 0}, {"daysLeft", nullptr}, {"daysLeftText", "does not expire"},
             {"expiryClass", ""}},
        });
        COMPARE_JSON(data["licenses"], expectedLicenses);
        COMPARE_JSON(data["runtime_hosts"], nlohmann::json::array({"192.168.1.10", "127.0.0.1"}));
        COMPARE_JSON(data["rejectedFiles"], nlohmann::json::array());
        COMPARE_JSON(data["denials"], nlohmann::json::array());
    }

    // Free seats come from the seats out, which may exceed the count after a
    // reload lowered it; a count of 0 is shown as no limit.
    void dataForSeatsRejectedFilesAndDenials()
    {
        // A node-locked license with a count of 1 and no seat out, so by its count alone one seat
        // would be free.
        const LicenseRecord nodeLocked(QStringLiteral("Vesk"), QStringLiteral("5."), {}, {}, {}, QStringLiteral("Nodelocked"),
                                       1, QStringLiteral("N-1"));
        const QHash<QString, LicenseRecord> licenses{{"A-1", license(QStringLiteral("A-1"))},
                                                     {"N-1", nodeLocked},
                                                     {"U-1", license(QStringLiteral("U-1"), {}, {}, 0)}};
        // The members are filled by position: seats out per license, rejected files, denials per
        // product, denials per license, no cluster, one left empty, the policy, and the waiting
        // clients. A-1 has 5 seats out of 3, and U-1 has 7 out with no limit.
        const StatusExtras extras{{{"A-1", 5}, {"U-1", 7}},
                                  {{QStringLiteral("bad.lic"), QStringLiteral("Corrupted license file")}},
                                  {{QStringLiteral("Zeta"), 2}, {QStringLiteral("Alpha"), 1}},
                                  {{QStringLiteral("A-1"), 4}},
                                  std::nullopt,
                                  {},
                                  PolicyStatus{QStringLiteral("/etc/seats.policy"), 3, QDateTime(QDate(2026, 5, 1), QTime(9, 0)),
                                               QStringLiteral("line 2: 'two' is not a count"), QDateTime(QDate(2026, 5, 2), QTime(9, 0)),
                                               QStringLiteral("0123456789abcdef")},
                                  {{QStringLiteral("A-1"), 1, QStringLiteral("Vesk"), QStringLiteral("<ann>"), QStringLiteral("ws-1"),
                                    QStringLiteral("10.0.0.5"), QDateTime(QDate(2026, 5, 2), QTime(8, 0))}}};
        const nlohmann::json data = buildStatusData(info(), {}, licenses, extras);
        // The rows come in descending order of id: 0 is U-1, 1 is N-1 and 2 is A-1.
        COMPARE_JSON(data["licenses"][0]["countText"], "no limit");
        COMPARE_JSON(data["licenses"][0]["count"], "0");
        // Without a limit there is no number of free seats to give, so the text is empty, not "0".
        COMPARE_JSON(data["licenses"][0]["freeSeats"], "");
        COMPARE_JSON(data["licenses"][0]["denials"], 0);
        // Never served here: no free seat, whatever its count says.
        COMPARE_JSON(data["licenses"][1]["servedHere"], false);
        COMPARE_JSON(data["licenses"][1]["freeSeats"], "0");
        COMPARE_JSON(data["licenses"][1]["unlimited"], false);
        COMPARE_JSON(data["licenses"][2]["servedHere"], true);
        // 3 seats minus 5 in use would be -2; the result stops at 0.
        COMPARE_JSON(data["licenses"][2]["freeSeats"], "0");
        COMPARE_JSON(data["licenses"][2]["seatsInUse"], 5);
        COMPARE_JSON(data["licenses"][2]["denials"], 4);
        const QByteArray page = pageCells(StatusSnapshot{info(), {}, licenses, extras});
        QVERIFY(page.contains("<td>N-1</td><td>Vesk</td><td>5.</td><td>1</td><td>not served here (node-locked)</td>"));
        // The summary comes first: per license served here, its seats as a
        // bar (full past a lowered count too), its denials and its waiters.
        const int summary = page.indexOf("id=\"seat-summary\"");
        QVERIFY(summary > 0 && summary < page.indexOf("id=\"connected-clients\""));
        // 5 of 3 would be a bar of 166%, so the width is capped at 100%, while the text keeps the
        // true numbers. The last two cells are the 4 denials and the 1 waiting client.
        QVERIFY(page.contains("<tr><td>A-1</td><td>Vesk</td><td><div class=\"progress\"><div class=\"progress-bar "
                              "progress-bar-danger\" style=\"width: 100%\"></div></div>5 of 3 <span class=\"label "
                              "label-danger\">full</span></td><td>4</td><td>1</td></tr>"));
        // Seats in use can't be a share of no limit, so the bar stays at 0% even with 7 out.
        QVERIFY(page.contains("<tr><td>U-1</td><td>Vesk</td><td><div class=\"progress\"><div class=\"progress-bar "
                              "progress-bar-success\" style=\"width: 0%\"></div></div>7 of no limit</td><td>0</td><td>0</td></tr>"));
        // Cut down to the summary's own table, because N-1 does appear in the license table
        // elsewhere on the page.
        QVERIFY(!page.mid(summary, page.indexOf("</table>", summary) - summary).contains("N-1"));
        COMPARE_JSON(data["rejectedFiles"], nlohmann::json::array({{{"file", "bad.lic"}, {"reason", "Corrupted license file"}}}));
        // Sorted by product: Zeta was given first and comes out second.
        COMPARE_JSON(data["denials"], nlohmann::json::array({{{"product", "Alpha"}, {"count", 1}},
                                                             {{"product", "Zeta"}, {"count", 2}}}));
        // A policy that did not read again shows why, beside the rules in force.
        COMPARE_JSON(data["policy"]["rules"], 3);
        COMPARE_JSON(data["policy"]["lastError"], "line 2: 'two' is not a count");
        QVERIFY(page.contains("not read again at 2026-05-02T09:00:00, the rules above stay in force: line 2: &apos;two&apos; is not a count"));
        COMPARE_JSON(data["waiting"][0]["position"], 1);
        // The JSON holds the name as the client gave it; the page, checked below, holds it
        // escaped.
        COMPARE_JSON(data["waiting"][0]["user"], "<ann>");
        // The text is compared up to the bracket, because what follows depends on the current
        // time.
        QVERIFY(page.contains("<td>A-1</td><td>1</td><td>Vesk</td><td>&lt;ann&gt;</td><td>ws-1</td><td>10.0.0.5</td><td>2026-05-02T08:00:00 ("));
    }

    // Days left in words, and how loudly: a warning from 30 days before the
    // end, danger from 7 days and once it has ended.
    void expiryIsCountedInDays_data()
    {
        QTest::addColumn<int>("offset"); // days from today to the end; INT_MIN: no end
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("highlight");
        // INT_MIN marks the row without an end date, since 0 and negative offsets are real cases
        // here.
        QTest::newRow("no end") << INT_MIN << "does not expire" << "";
        // The pairs 31 and 30, then 8 and 7, lie on either side of the two limits, so a comparison
        // that is off by one fails.
        QTest::newRow("31 days") << 31 << "31 days" << "";
        QTest::newRow("30 days") << 30 << "30 days" << "warning";
        QTest::newRow("8 days") << 8 << "8 days" << "warning";
        QTest::newRow("7 days") << 7 << "7 days" << "danger";
        QTest::newRow("tomorrow") << 1 << "1 day" << "danger";
        // The license still counts as running on its end date; it has expired from the day after.
        QTest::newRow("today") << 0 << "last day" << "danger";
        QTest::newRow("yesterday") << -1 << "expired yesterday" << "danger";
        QTest::newRow("a year ago") << -365 << "expired 365 days ago" << "danger";
    }

    void expiryIsCountedInDays()
    {
        QFETCH(int, offset);
        // An invalid date means no end. Otherwise the offset is counted from today, so the rows do
        // not age.
        const QDate end = offset == INT_MIN ? QDate() : QDate::currentDate().addDays(offset);
        const nlohmann::json data = buildStatusData(info(), {}, {{"L", license(QStringLiteral("L"), {}, end)}});
        const nlohmann::json &row = data["licenses"][0];
        QTEST(QString::fromStdString(row["daysLeftText"].get<std::string>()), "text");
        QTEST(QString::fromStdString(row["expiryClass"].get<std::string>()), "highlight");
        // Without an end daysLeft is null, and reading null as an int would throw, hence the
        // condition below.
        QCOMPARE(row["daysLeft"].is_null(), offset == INT_MIN);
        if (offset != INT_MIN)
            QCOMPARE(row["daysLeft"].get<int>(), offset);
        QFETCH(QString, highlight);
        const QByteArray page = pageCells(StatusSnapshot{info(), {}, {{"L", license(QStringLiteral("L"), {}, end)}}, {}});
        // The row has a class attribute even when there is nothing to highlight, as class="". The
        // seat summary's row for the same license has none, so it can't match.
        QVERIFY(page.contains(QStringLiteral("<tr class=\"%1\"><td>L</td>").arg(highlight).toUtf8()));
    }

    void clusterSection()
    {
        const QHash<QString, LicenseRecord> licenses{{"A-1", license(QStringLiteral("A-1"))},
                                                     {"U-1", license(QStringLiteral("U-1"), {}, {}, 0)}};
        // First a healthy cluster of two nodes that agree on both digests. Further down the same
        // view is changed into one where this node has lost its lease and the other disagrees.
        ClusterView view;
        view.nodeName = QStringLiteral("node-a");
        view.leaseHeld = true;
        view.ownDigest = QStringLiteral("d1");
        view.reachable = true;
        view.ownPolicyDigest = QStringLiteral("p1");
        // The second node's name holds markup, which must come out escaped on the page.
        view.members = {{QStringLiteral("node-a"), QStringLiteral("10.0.0.1:8470"), QStringLiteral("1.2.0"), {}, QStringLiteral("d1"), QStringLiteral("p1")},
                        {QStringLiteral("<b>node-b</b>"), QStringLiteral("10.0.0.2:8470"), QStringLiteral("1.2.0"), {}, QStringLiteral("d1"), QStringLiteral("p1")}};
        view.seatsInUse = {{QStringLiteral("A-1"), 3}};
        view.holders = {{QStringLiteral("A-1"), QStringLiteral("node-b"), QStringLiteral("10.0.0.9"), QStringLiteral("<u>ana</u>"),
                         QStringLiteral("ws-1"), QStringLiteral("2026-12-13T10:00:00Z"), QStringLiteral("0123456789ab")}};
        nlohmann::json data = clusterData(view, licenses);
        COMPARE_JSON(data["digestsDiffer"], false);
        COMPARE_JSON(data["policyDigestsDiffer"], false);
        QCOMPARE(data["nodes"].size(), size_t(2));
        // A member whose name equals nodeName is this node and can be reported as granting. Of
        // another node it is known only that its lease is alive.
        COMPARE_JSON(data["nodes"][0]["health"], "granting");
        COMPARE_JSON(data["nodes"][1]["health"], "lease alive");
        // Licenses without a limit take no seat in etcd.
        COMPARE_JSON(data["seats"], nlohmann::json::array({{{"license", "A-1"}, {"count", 3}, {"inUse", 3}, {"free", 0}}}));
        // Every holder cluster-wide, with the names its client gave.
        COMPARE_JSON(data["holders"], nlohmann::json::array({{{"license", "A-1"}, {"node", "node-b"}, {"client", "10.0.0.9"},
                                                              {"user", "<u>ana</u>"}, {"host", "ws-1"},
                                                              {"since", "2026-12-13T10:00:00Z"}, {"leaseId", "0123456789ab"}}}));

        // A node without its lease is gone from etcd's list: it still shows itself, and why it grants nothing.
        view.leaseHeld = false;
        // This takes node-a out of the list; the entry changed in the next two lines is node-b.
        view.members.removeFirst();
        view.members.first().licensesDigest = QStringLiteral("d2");
        // An empty policy digest against p1 counts as a difference too.
        view.members.first().policyDigest = QString();
        data = clusterData(view, licenses);
        COMPARE_JSON(data["digestsDiffer"], true);
        COMPARE_JSON(data["policyDigestsDiffer"], true);
        // This node is added after the listed members, so it now has index 1. Its digest comes
        // from ownPolicyDigest, as its own entry is gone.
        COMPARE_JSON(data["nodes"][1]["policyDigest"], "p1");
        COMPARE_JSON(data["nodes"][1]["name"], "node-a");
        COMPARE_JSON(data["nodes"][1]["health"], "not granting: no cluster lease");

        StatusExtras extras;
        // The page shows the cluster section when this member is set; the last check of this test
        // covers the page without it.
        extras.cluster = view;
        const QString page = QString::fromUtf8(pageCells(StatusSnapshot{info(), {}, licenses, extras}));
        QVERIFY(page.contains(QLatin1String("id=\"cluster-digest-warning\"")));
        QVERIFY(page.contains(QLatin1String("id=\"cluster-policy-warning\"")));
        QVERIFY(page.contains(QLatin1String("&lt;b&gt;node-b&lt;/b&gt;")));
        // The mark is expected here although node-a is no longer among the members.
        QVERIFY(page.contains(QLatin1String("<td>node-a (this node)</td>")));
        QVERIFY(page.contains(QLatin1String("<tr><td>A-1</td><td>node-b</td><td>10.0.0.9</td><td>&lt;u&gt;ana&lt;/u&gt;</td>"
                                            "<td>ws-1</td><td>2026-12-13T10:00:00Z</td></tr>")));
        QVERIFY(!QString::fromUtf8(pageCells(StatusSnapshot{info(), {}, licenses, {}})).contains(QLatin1String("id=\"cluster\"")));
    }

    void rendersEscapedValues()
    {
        ServerSummary server = info();
        server.licenseDirectory = QStringLiteral("/srv/<b>lic</b>");
        // The quote in the id would end an attribute value if it were written out unescaped.
        ActiveClient attacker = client(QStringLiteral("10.0.0.9"), 1, QStringLiteral("L\"1"), 1);
        attacker.version = QStringLiteral("<script>document.title='owned'</script>");
        const QByteArray page = pageCells(StatusSnapshot{server, {{"x", attacker}}, {{"L\"1", license(QStringLiteral("L\"1"))}}, {}});

        // The search goes past the tag itself, so that a script element belonging to the page
        // could not make it fail.
        QVERIFY(!page.contains("<script>document"));
        QVERIFY(page.contains("&lt;script&gt;document.title=&apos;owned&apos;&lt;/script&gt;"));
        QVERIFY(page.contains("/srv/&lt;b&gt;lic&lt;/b&gt;"));
        QVERIFY(page.contains("<td>L&quot;1</td>"));
        // The names a client gives itself are its own text, not markup.
        QVERIFY(page.contains("<td>user1</td><td>&lt;i&gt;ws&lt;/i&gt;</td><td>lease1</td>"));
    }

    void rendersHostListWithLoopbackNote()
    {
        const QByteArray page = pageCells(StatusSnapshot{info(), {}, {}, {}});
        QVERIFY(page.contains("<title>Nivra License Server 1.2.0 Web Interface</title>"));
        QVERIFY(page.contains("<li><b>192.168.1.10</b></li>"));
        QVERIFY(page.contains("<li><b>127.0.0.1</b> (for a client running on the same computer as this server)</li>"));
        for (const char *heading : {"How can I add license?", "How can I connect a Vesk client to this license server?",
                                    "System information", "Connected clients", "Active Floating Licenses"})
            QVERIFY2(page.contains(heading), heading);
    }
};

QTEST_GUILESS_MAIN(TestStatusPage)
#include "tst_statuspage.moc"
