// The status page in headless Chromium against the real daemon, driven over
// the DevTools protocol: rendered rows, loaded assets, escaped values.
#include "Daemon.h"
#include "HttpClient.h"
#include "LeaseHolder.h"
#include "LicenseFiles.h"
#include "MetricsText.h"
#include "base/Constants.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <memory>

namespace {

// A day counted from today, as license files write it.
QString isoDay(int fromToday)
{
    // Uses the machine's local date. The expected table rows call it again with the same offsets,
    // so the license files and the expectations agree: isoDay(5) on 2026-03-30 gives "2026-04-04".
    return QDate::currentDate().addDays(fromToday).toString(Qt::ISODate);
}

// Sent as a client's version. The leading 5.1 still gets a seat from the version 5 license, and
// the rest would change the title and set a global if a browser ran it, two traces that
// injectedMarkupStaysText looks for.
const QString injectedVersion = QStringLiteral("5.1<script>document.title='owned';window.injected=1</script>");

// A minimal DevTools protocol client for one page.
class DevTools : public QObject {
public:
    // The handler is connected before the socket opens, so no early message is lost. Call it once
    // per object: a second call would connect a second handler, and events would then be stored
    // twice.
    bool open(const QUrl &url)
    {
        connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &message) {
            // A reply repeats the id of its command, while an event has none. That difference
            // sorts messages into m_results, where call() picks them up, or m_events.
            const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
            if (object.contains(QStringLiteral("id")))
                m_results.insert(object.value(QStringLiteral("id")).toInt(), object);
            else
                m_events << object;
        });
        m_socket.open(url);
        // The wait runs the event loop, which the socket needs in order to connect and to deliver
        // messages.
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 10000);
    }

    // Sends one command and waits for the reply with the same id, so it reads like a blocking
    // call. A timeout gives an empty object, whereas a command the browser refuses gives an object
    // with an "error" member. Events that arrive during the wait are stored as usual.
    QJsonObject call(const QString &method, const QJsonObject &params = {}, int timeoutMs = 15000)
    {
        // Ids are not reused, so a reply that comes after its timeout stays in m_results under its
        // own id and cannot be mistaken for the reply to a later command.
        const int id = m_nextId++;
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{
            {QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}}).toJson()));
        if (!QTest::qWaitFor([&] { return m_results.contains(id); }, timeoutMs))
            return {};
        return m_results.take(id);
    }

    // The value of a JavaScript expression; promises are awaited.
    QJsonValue evaluate(const QString &expression)
    {
        // returnByValue asks for the value itself as JSON instead of a handle to an object in the
        // page. The outer "result" belongs to the protocol reply and the inner one describes the
        // JavaScript value. After a timeout the chain ends in an undefined value, which toBool()
        // turns into false and toInt() into 0.
        const QJsonObject reply = call(QStringLiteral("Runtime.evaluate"),
                                       {{QStringLiteral("expression"), expression},
                                        {QStringLiteral("returnByValue"), true},
                                        {QStringLiteral("awaitPromise"), true}});
        return reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
    }

    bool waitForEvent(const QString &method, int timeoutMs = 15000)
    {
        // Looks at what has been stored since the connection opened, so an event seen earlier
        // satisfies it at once. To wait for another one of the same kind, compare counts as
        // officeScalePage does for the reload.
        return QTest::qWaitFor([&] { return !events(method).isEmpty(); }, timeoutMs);
    }

    // Gives the params of the matching events in the order they arrived and leaves them stored, so
    // several tests can examine the same history.
    QList<QJsonObject> events(const QString &method) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &event : m_events) {
            if (event.value(QStringLiteral("method")).toString() == method)
                found << event.value(QStringLiteral("params")).toObject();
        }
        return found;
    }

private:
    QWebSocket m_socket;
    int m_nextId = 1;
    // Replies that have arrived but not yet been taken by call(), by command id.
    QHash<int, QJsonObject> m_results;
    // Grows for the life of the connection. Tests that demand an empty list of failures therefore
    // cover what happened in earlier tests too.
    QList<QJsonObject> m_events;
};

// Flattens the array of cell arrays that the page scripts return: [["a","b"],["c"]] becomes "a|b"
// and "c". Anything other than an array gives an empty list, which then fails the comparison with
// expected rows.
QStringList rowTexts(const QJsonValue &rows)
{
    QStringList texts;
    for (const QJsonValue &row : rows.toArray()) {
        QStringList cells;
        for (const QJsonValue &cell : row.toArray())
            cells << cell.toString();
        texts << cells.join(QLatin1Char('|'));
    }
    return texts;
}

} // namespace

// The tests share one daemon, one browser page and the two leases taken in initTestCase, and Qt
// Test runs them in the order they are declared. officeScalePage comes last because it adds a
// license and hundreds of clients, reloads the page and leaves a filter set, which would upset the
// exact rows and counts the others expect.
class TestBrowser : public QObject {
    Q_OBJECT

private:
    Daemon m_daemon;
    QProcess m_chromium;
    QTemporaryDir m_profile;
    DevTools m_devTools;
    // Members rather than locals, because the tests that follow initTestCase expect both leases to
    // be still held.
    HttpClient m_firstClient;
    HttpClient m_secondClient;

    // Asks the browser's HTTP endpoint for its targets and returns the WebSocket address of the
    // first one of type "page". A timeout or a list without a page gives an empty URL, which the
    // caller rejects with isValid().
    QUrl pageTarget(quint16 devToolsPort)
    {
        QNetworkAccessManager network;
        // Declared after the manager, so the reply is destroyed before the manager that created
        // it.
        std::unique_ptr<QNetworkReply> reply(network.get(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(devToolsPort)))));
        // The spy is set up before the event loop runs again, so the finished signal cannot slip
        // by before the wait starts.
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!finished.wait(10000))
            return {};
        for (const QJsonValue &target : QJsonDocument::fromJson(reply->readAll()).array()) {
            if (target[QStringLiteral("type")].toString() == QLatin1String("page"))
                return QUrl(target[QStringLiteral("webSocketDebuggerUrl")].toString());
        }
        return {};
    }

    // The page as it looks now, whole or its first screen, beside the test.
    bool saveScreenshot(const QString &name, bool wholePage)
    {
        // With captureBeyondViewport the picture covers the page beyond the visible area; without
        // it, just the first screen.
        const QJsonObject shot = m_devTools.call(QStringLiteral("Page.captureScreenshot"),
                                                 {{"format", "png"}, {"captureBeyondViewport", wholePage}});
        const QByteArray png = QByteArray::fromBase64(
            shot.value(QStringLiteral("result")).toObject().value(QStringLiteral("data")).toString().toLatin1());
        QFile file(QStringLiteral(TEST_ARTIFACT_DIR "/") + name);
        // The signature is checked before the file is opened. A failed or timed-out capture
        // decodes to no PNG, so the function returns false without creating or truncating a file.
        if (!png.startsWith("\x89PNG") || !file.open(QIODevice::WriteOnly))
            return false;
        file.write(png);
        qInfo() << "Screenshot saved to" << file.fileName();
        return true;
    }

private slots:
    void initTestCase()
    {
        // The usage database is what gives the charts their data; it goes into the daemon's own
        // directory, so a run starts without earlier history.
        m_daemon.writeConfig(0, false, QStringLiteral("127.0.0.1"),
                             "usageDatabase=" + m_daemon.path(QStringLiteral("usage.db")).toUtf8() + "\n");
        // The three licenses cover the cases the table tells apart: an end within a week, no end
        // date, and, for the viewer, a seat count of 0, which the page shows as "no limit".
        m_daemon.writeLicenseFile(QStringLiteral("studio.lic"),
                                  {licenseEntity("STUDIO-A", "Vesk Studio", "5", 10, isoDay(5)),
                                   licenseEntity("STUDIO-B", "Vesk Studio", "4", 3, "")});
        m_daemon.writeLicenseFile(QStringLiteral("viewer.lic"), {licenseEntity("VIEWER-C", "Vesk Viewer", "2", 0, isoDay(500))});
        // Not valid JSON, so that the table of rejected files has a row to show.
        writeFile(m_daemon.licenseDir() + QStringLiteral("/broken.lic"), "{ not json");
        QVERIFY(m_daemon.start());
        QVERIFY(m_daemon.waitForListening());
        HttpClient denied;
        ParsedResponse denial;
        // No license covers this product, so the request must be refused. It supplies the row of
        // the denials table, with markup in the name, and the one denial that the month chart is
        // expected to count.
        QVERIFY(acquire(denied, m_daemon.port(), QStringLiteral("Vesk <b>Nope</b>"), QStringLiteral("1"), denial));
        QVERIFY(!isGrant(denial));
        QVERIFY(lease(m_firstClient, m_daemon.port(), QStringLiteral("Vesk Studio"), injectedVersion));
        QTest::qWait(1100); // distinct session times: newest first
        QVERIFY(lease(m_secondClient, m_daemon.port(), QStringLiteral("Vesk Viewer"), QStringLiteral("2.0.3")));
        // A grant is taken in by the journal before it is answered: once
        // nothing waits to be written, the charts' data is in.
        QVERIFY(QTest::qWaitFor([this] {
            return sampleValue(metricsOf(m_daemon.port()), QStringLiteral("nivralic_usage_journal_queued_events")) == 0;
        }, 10000));

        QVERIFY2(QFile::exists(QStringLiteral("/usr/bin/chromium")), "Chromium is missing: run scripts/setup.sh");
        // Chromium writes the line with its DevTools address to standard error. Merging the
        // channels lets readAll() below find it.
        m_chromium.setProcessChannelMode(QProcess::MergedChannels);
        // Port 0 lets the browser choose a free port, which it then prints. The temporary profile
        // keeps the run apart from a user's own, and about:blank gives a page to attach to before
        // the status page is requested.
        m_chromium.start(QStringLiteral("/usr/bin/chromium"),
                         {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                          QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
                          QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
                          QStringLiteral("--disable-sync"), QStringLiteral("--user-data-dir=") + m_profile.path(),
                          QStringLiteral("--remote-debugging-port=0"), QStringLiteral("about:blank")});
        QVERIFY(m_chromium.waitForStarted());
        static const QRegularExpression listening(QStringLiteral("DevTools listening on ws://127\\.0\\.0\\.1:(\\d+)/"));
        QString output;
        QRegularExpressionMatch match;
        QVERIFY2(QTest::qWaitFor([&] {
            // Output is collected rather than matched piece by piece, since the awaited line may
            // arrive split over two reads. On a timeout the collected text becomes the failure
            // message.
            output += QString::fromUtf8(m_chromium.readAll());
            match = listening.match(output);
            return match.hasMatch();
        }, 30000), qPrintable(output));
        const QUrl page = pageTarget(static_cast<quint16>(match.captured(1).toUInt()));
        QVERIFY(page.isValid());
        QVERIFY(m_devTools.open(page));

        // Events are reported from the moment their domain is enabled. This has to come before the
        // navigation, or assetsLoadWithoutFailure would miss the first responses and early script
        // errors.
        for (const char *domain : {"Network.enable", "Page.enable", "Runtime.enable"})
            QVERIFY(!m_devTools.call(QLatin1String(domain)).contains(QStringLiteral("error")));
        m_devTools.call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                        {{"width", 1200}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
        // A zone an hour off UTC in December: hours drawn in it differ from UTC ones.
        m_devTools.call(QStringLiteral("Emulation.setTimezoneOverride"), {{"timezoneId", "Europe/Berlin"}});
        // Sent after the size and time zone are set, so the page's scripts see both from their
        // first line.
        m_devTools.call(QStringLiteral("Page.navigate"), {{"url", QStringLiteral("http://127.0.0.1:%1/").arg(m_daemon.port())}});
        QVERIFY(m_devTools.waitForEvent(QStringLiteral("Page.loadEventFired")));
    }

    void cleanupTestCase()
    {
        // Ends the browser while its profile directory still exists. m_profile is declared after
        // m_chromium and so is destroyed first, and a running browser would go on writing into a
        // directory being removed.
        m_chromium.kill();
        m_chromium.waitForFinished(5000);
    }

    void tablesHoldTheRightRows()
    {
        // textContent gives the text of a cell without interpreting it, so markup shown as text
        // comes back exactly as the client sent it.
        const QJsonValue clients = m_devTools.evaluate(QStringLiteral(
            "[...document.querySelectorAll('#connected-clients tbody tr')].map(r => [...r.cells].map(c => c.textContent))"));
        const QStringList clientRows = rowTexts(clients);
        // Two grants, two rows: the refused request must not appear among the clients.
        QCOMPARE(clientRows.size(), 2);
        // The viewer leased second and the newest session is listed first. Just the beginning is
        // compared because later columns, such as the session time, change from run to run.
        QVERIFY2(clientRows[0].startsWith(QStringLiteral("127.0.0.1|VIEWER-C|Vesk Viewer|2.0.3|")), qPrintable(clientRows[0]));
        QVERIFY2(clientRows[1].startsWith(QStringLiteral("127.0.0.1|STUDIO-A|Vesk Studio|") + injectedVersion + QLatin1Char('|')),
                 qPrintable(clientRows[1]));

        const QJsonValue licenses = m_devTools.evaluate(QStringLiteral(
            "[...document.querySelectorAll('#active-licenses tbody tr')].map(r => [...r.cells].map(c => c.textContent))"));
        // The seat columns follow from the leases: STUDIO-A has 10 seats with 1 taken, so 9 are
        // free. VIEWER-C has no limit, so its free column stays empty while its 1 user is still
        // counted.
        QCOMPARE(rowTexts(licenses), (QStringList{
            "VIEWER-C|Vesk Viewer|2|no limit||1|2026-01-01|" + isoDay(500) + "|500 days",
            "STUDIO-B|Vesk Studio|4|3|3|0|2026-01-01||does not expire",
            "STUDIO-A|Vesk Studio|5|10|9|1|2026-01-01|" + isoDay(5) + "|5 days",
        }));
        // A week or less to go: the row stands out in Bootstrap's danger colour.
        QCOMPARE(m_devTools.evaluate(QStringLiteral(
                     "[...document.querySelectorAll('#active-licenses tbody tr')].map(r => r.className + ':'"
                     " + getComputedStyle(r.cells[0]).backgroundColor).join('|')")).toString(),
                 QStringLiteral(":rgba(0, 0, 0, 0)|:rgba(0, 0, 0, 0)|danger:rgb(242, 222, 222)"));
        QCOMPARE(rowTexts(m_devTools.evaluate(QStringLiteral(
                     "[...document.querySelectorAll('#denials tbody tr')].map(r => [...r.cells].map(c => c.textContent))"))),
                 QStringList{"Vesk <b>Nope</b>|1"});
        QCOMPARE(rowTexts(m_devTools.evaluate(QStringLiteral(
                     "[...document.querySelectorAll('#rejected-files tbody tr')].map(r => [...r.cells].map(c => c.textContent))"))),
                 QStringList{"broken.lic|Corrupted license file"});

        const QJsonValue system = m_devTools.evaluate(QStringLiteral(
            "[...document.querySelectorAll('#system-information tr')].map(r => [...r.cells].map(c => c.textContent))"));
        const QStringList systemRows = rowTexts(system);
        // The count guards the rows that are not compared one by one; the checks below address
        // rows by position, so a new row shifts them.
        QCOMPARE(systemRows.size(), 9);
        QCOMPARE(systemRows[0], QStringLiteral("Server version|") + LicenseServer::productVersion);
        QCOMPARE(systemRows[2], QStringLiteral("Configuration file|") + m_daemon.iniPath());
        QCOMPARE(systemRows[5], QStringLiteral("Port|%1").arg(m_daemon.port()));
        QVERIFY(systemRows[6].startsWith(QStringLiteral("Server id|")));
        QCOMPARE(systemRows[7], QStringLiteral("License signatures|not checked: license files load unsigned "
                                               "(licensePublicKeys is not set)"));
        QCOMPARE(systemRows[8], QStringLiteral("Seat policy|none: every client is equal (policyFile is not set)"));
    }

    void injectedMarkupStaysText()
    {
        // The injected script would have changed the title to "owned".
        QCOMPARE(m_devTools.evaluate(QStringLiteral("document.title")).toString(),
                 QStringLiteral("Nivra License Server %1 Web Interface").arg(LicenseServer::productVersion));
        QCOMPARE(m_devTools.evaluate(QStringLiteral("typeof window.injected")).toString(), QStringLiteral("undefined"));
        // The page's own four: the help toggle, Chart.js, the usage charts and the tables' script.
        QCOMPARE(m_devTools.evaluate(QStringLiteral("document.querySelectorAll('script').length")).toInt(), 4);
    }

    void assetsLoadWithoutFailure()
    {
        // A linked sheet that failed to load has no rules to count, so more than 100 rules shows
        // that the file arrived and was parsed.
        QVERIFY(m_devTools.evaluate(QStringLiteral(
            "[...document.styleSheets].some(s => s.href && s.href.endsWith('/static/stats/css/bootstrap.min.css') && s.cssRules.length > 100)")).toBool());
        // naturalWidth is 0 for an image that could not be loaded or decoded, whatever size the
        // page gives it.
        QCOMPARE(m_devTools.evaluate(QStringLiteral("document.querySelector('img[alt=Nivra]').naturalWidth")).toInt(), 100);
        // Headless Chromium fetches no favicon by itself; ask for the linked one.
        QCOMPARE(m_devTools.evaluate(QStringLiteral(
            "fetch(document.querySelector('link[rel=icon]').href).then(r => r.status + ' ' + r.headers.get('content-type'))")).toString(),
            QStringLiteral("200 image/x-icon"));

        QStringList loaded;
        for (const QJsonObject &event : m_devTools.events(QStringLiteral("Network.responseReceived"))) {
            const QJsonObject response = event.value(QStringLiteral("response")).toObject();
            // Covers the responses since Network.enable, not just the four paths named below, so
            // an unexpected 404 fails here.
            QCOMPARE(response.value(QStringLiteral("status")).toInt(), 200);
            loaded << QUrl(response.value(QStringLiteral("url")).toString()).path();
        }
        for (const char *path : {"/", "/static/stats/css/bootstrap.min.css", "/static/stats/img/Nivra_Logo_Site.png",
                                 "/static/stats/img/favicon.ico"})
            QVERIFY2(loaded.contains(QLatin1String(path)), path);
        // A request that got no response at all is absent from the loop above; it is reported as
        // loadingFailed instead.
        QVERIFY(m_devTools.events(QStringLiteral("Network.loadingFailed")).isEmpty());
        QVERIFY(m_devTools.events(QStringLiteral("Runtime.exceptionThrown")).isEmpty());
    }

    // Both charts draw the leases held now, and the page logs no error.
    void usageChartsDrawWithData()
    {
        // The charts are drawn by script and may not be ready at the load event, so the page's own
        // flag is polled.
        QVERIFY(QTest::qWaitFor([&] {
            return m_devTools.evaluate(QStringLiteral("window.usageChartsDrawn === true")).toBool();
        }, 10000));
        for (const char *canvas : {"usage-day", "usage-month"}) {
            QVERIFY2(m_devTools.evaluate(QStringLiteral(
                "Chart.getChart('%1').data.datasets.some(d => d.data.some(v => v > 0))").arg(QLatin1String(canvas))).toBool(),
                canvas);
            // Counts the pixels that are not fully transparent. Image data has four bytes per
            // pixel with the opacity last, so the loop reads indexes 3, 7, 11 and so on. An
            // untouched canvas counts 0.
            const int inked = m_devTools.evaluate(QStringLiteral(
                "(() => { const c = document.getElementById('%1'); const p = c.getContext('2d')"
                ".getImageData(0, 0, c.width, c.height).data; let n = 0;"
                " for (let i = 3; i < p.length; i += 4) if (p[i] > 0) n++; return n; })()").arg(QLatin1String(canvas))).toInt();
            QVERIFY2(inked > 2000, qPrintable(QStringLiteral("%1: %2 pixels drawn").arg(QLatin1String(canvas)).arg(inked)));
        }
        QVERIFY(m_devTools.events(QStringLiteral("Runtime.exceptionThrown")).isEmpty());

        // The hours are the browser's, and the chart says which zone that is.
        QCOMPARE(m_devTools.evaluate(QStringLiteral("Chart.getChart('usage-day').options.scales.x.title.text")).toString(),
                 QStringLiteral("Hour, local time (UTC+01:00)"));
        // The last label is the current hour in the browser's zone. One hour is added to UTC to
        // match the +01:00 above: at 13:20 UTC the label is "14:00".
        QCOMPARE(m_devTools.evaluate(QStringLiteral("Chart.getChart('usage-day').data.labels.slice(-1)[0]")).toString(),
                 QDateTime::currentDateTimeUtc().addSecs(3600).toString(QStringLiteral("HH:00")));
        QCOMPARE(m_devTools.evaluate(QStringLiteral("Chart.getChart('usage-month').options.scales.x.title.text")).toString(),
                 QStringLiteral("Day (UTC)"));
        QCOMPARE(m_devTools.evaluate(QStringLiteral("Chart.getChart('usage-month').options.scales.y.title.text")).toString(),
                 QStringLiteral("Seats in use"));
        // Denials: an axis and a colour of their own.
        QCOMPARE(m_devTools.evaluate(QStringLiteral(
                     "(() => { const c = Chart.getChart('usage-month'); const d = c.data.datasets.find(s => s.label === 'denials');"
                     " return [d.yAxisID, c.options.scales[d.yAxisID].title.text, d.data.slice(-1)[0],"
                     " c.data.datasets.filter(s => s !== d && s.borderColor === d.borderColor).length].join('|'); })()")).toString(),
                 QStringLiteral("denials|Denials per day|1|0"));
        // The seats in use now: one point at the end, apart from the peaks.
        QCOMPARE(m_devTools.evaluate(QStringLiteral(
                     "(() => { const d = Chart.getChart('usage-day').data.datasets.find(s => s.label === 'STUDIO-A in use now');"
                     " return d.data.filter(v => v !== null).length + '|' + d.data.slice(-1)[0]; })()")).toString(),
                 QStringLiteral("1|1"));
        // Seats needed: per seat count tried (around the count owned, or for
        // VIEWER-C without a limit around what served all), the share served
        // at once, and the advice.
        QCOMPARE(m_devTools.evaluate(QStringLiteral(
                     "(() => { const c = Chart.getChart('usage-needs'); const d = c.data.datasets.find(s => s.label === 'STUDIO-A');"
                     " return c.data.labels.join(',') + '|' + d.data.filter(v => v !== null).join(','); })()")).toString(),
                 QStringLiteral("1,2,3,8,9,10,11,12|100,100,100,100,100"));
        QVERIFY2(m_devTools.evaluate(QStringLiteral("document.getElementById('usage-advice').textContent")).toString()
                     .contains(QStringLiteral("STUDIO-A: 1 seat would have served 95 % of requests at once, 1 seat 99 %; 10 seats owned.")),
                 qPrintable(m_devTools.evaluate(QStringLiteral("document.getElementById('usage-advice').textContent")).toString()));
        // A chart without data says so instead of drawing empty axes.
        QCOMPARE(m_devTools.evaluate(QStringLiteral(
                     "(() => { const c = document.createElement('canvas'); c.width = 300; c.height = 100;"
                     " const chart = nivralicUsageCharts.draw(c, ['a', 'b'], [{label: 'x', data: [0, 0]}], 'Day (UTC)');"
                     " const p = c.getContext('2d').getImageData(0, 0, 300, 100).data; let n = 0;"
                     " for (let i = 3; i < p.length; i += 4) if (p[i] > 0) n++;"
                     " return (chart === null) + '|' + (n > 100); })()")).toString(),
                 QStringLiteral("true|true"));
        for (const QJsonObject &event : m_devTools.events(QStringLiteral("Runtime.consoleAPICalled")))
            QVERIFY2(event.value(QStringLiteral("type")).toString() != QLatin1String("error"),
                     QJsonDocument(event).toJson().constData());
    }

    void helpOpensAndScreenshotIsSaved()
    {
        m_devTools.evaluate(QStringLiteral("showHideElement('help-connect-client')"));
        // Gives the help section time to open and its image time to load before the width is read.
        QTest::qWait(300);
        QCOMPARE(m_devTools.evaluate(QStringLiteral(
            "document.querySelector('#help-connect-client img').naturalWidth")).toInt(), 530);
        QVERIFY(m_devTools.events(QStringLiteral("Network.loadingFailed")).isEmpty());

        QVERIFY(saveScreenshot(QStringLiteral("status-page.png"), true));
    }

    // An office's page: hundreds of clients (NIVRA_OFFICE_CLIENTS sets how
    // many) of a license with twice as many seats. The summary is within the first screen at
    // 1400 px, the filter narrows the clients to one user, the refresh every
    // 15 s changes a count without reloading, and at 400 px nothing is cut or
    // scrolls sideways.
    void officeScalePage()
    {
        // An unset, non-numeric or negative variable falls back to 300. A value of its own should
        // be at least 125: the filter below looks for user-0123, the 124th client, and the last
        // client gives its seat back while that filter is on.
        const int clients = qEnvironmentVariableIntValue("NIVRA_OFFICE_CLIENTS") > 0
            ? qEnvironmentVariableIntValue("NIVRA_OFFICE_CLIENTS")
            : 300;
        m_daemon.writeLicenseFile(QStringLiteral("office.lic"),
                                  {licenseEntity("OFFICE-1", "Vesk Office", "7", clients * 2, isoDay(200))});
        // The daemon is already running, so the new file takes a while to be noticed. The holders
        // must not ask before the license is served.
        QVERIFY(QTest::qWaitFor([&] { return fetch(m_daemon.port(), "/status.json").body.contains("OFFICE-1"); }, 10000));
        // Holders are held by pointer, so they stay at the same address as the vector grows. Their
        // scope is the whole test, which keeps the seats taken while the page is examined.
        std::vector<std::unique_ptr<LeaseHolder>> holders;
        for (int i = 0; i < clients; ++i) {
            holders.push_back(std::make_unique<LeaseHolder>(QList<quint16>{m_daemon.port()}, 0, QStringLiteral("Vesk Office"),
                                                            QStringLiteral("7")));
            // Pads to four digits: 7 becomes "user-0007". No name is then part of another, so the
            // filter can match one user alone.
            holders.back()->setNames(QStringLiteral("user-%1").arg(i, 4, 10, QLatin1Char('0')),
                                     QStringLiteral("ws-%1").arg(i, 4, 10, QLatin1Char('0')));
            holders.back()->want();
        }
        QVERIFY(QTest::qWaitFor([&] {
            return std::all_of(holders.begin(), holders.end(), [](const auto &holder) { return holder->holds(); });
        }, 60000));

        m_devTools.call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                        {{"width", 1400}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
        // Load events from earlier tests are still stored, so the reload is recognised by their
        // number rising above this count.
        const int loads = m_devTools.events(QStringLiteral("Page.loadEventFired")).size();
        m_devTools.call(QStringLiteral("Page.reload"));
        QVERIFY(QTest::qWaitFor([&] { return m_devTools.events(QStringLiteral("Page.loadEventFired")).size() > loads; }, 30000));
        // Finds the row by license id instead of by position, since other licenses are listed too.
        // The same expression is evaluated again after the refresh; with 300 clients it goes from
        // "300 of 600" to "299 of 600".
        const QString officeSummary = QStringLiteral(
            "[...document.querySelectorAll('#seat-summary tbody tr')].find(r => r.cells[0].textContent === 'OFFICE-1')"
            ".cells[2].textContent");
        QCOMPARE(m_devTools.evaluate(officeSummary).toString(), QStringLiteral("%1 of %2").arg(clients).arg(clients * 2));
        QVERIFY(m_devTools.evaluate(QStringLiteral(
            "document.getElementById('seat-summary').getBoundingClientRect().bottom <= window.innerHeight")).toBool());
        QVERIFY(saveScreenshot(QStringLiteral("office-1400.png"), false));

        // The filter: one user of hundreds.
        QCOMPARE(m_devTools.evaluate(QStringLiteral("document.querySelectorAll('#connected-clients tbody tr').length")).toInt(), 50);
        // Setting a field's value from a script raises no input event, so the page would not
        // notice the text without the one dispatched here.
        m_devTools.evaluate(QStringLiteral("(() => { const f = document.getElementById('client-filter'); f.value = 'user-0123';"
                                           " f.dispatchEvent(new Event('input')); })()"));
        QCOMPARE(rowTexts(m_devTools.evaluate(QStringLiteral(
                     "[...document.querySelectorAll('#connected-clients tbody tr')].map(r => [r.cells[5].textContent, r.cells[6].textContent])"))),
                 QStringList{"user-0123|ws-0123"});
        QVERIFY(m_devTools.evaluate(QStringLiteral("document.getElementById('client-rows').textContent")).toString()
                    .startsWith(QStringLiteral("1–1 of 1 (filtered from ")));
        QVERIFY(saveScreenshot(QStringLiteral("office-filter.png"), false));

        // The refresh: a seat given back shows in the summary within 15 s,
        // with no reload (the marker set in this page survives).
        QCOMPARE(m_devTools.evaluate(QStringLiteral("window.nivralicStatusPage.refreshMs")).toInt(), 15000);
        m_devTools.evaluate(QStringLiteral("window.sameDocument = true"));
        holders.back()->giveUp();
        // The 20 s allow for a full interval of 15 s, if a refresh has just happened, plus the
        // time to fetch and redraw.
        QVERIFY(QTest::qWaitFor([&] {
            return m_devTools.evaluate(officeSummary).toString() == QStringLiteral("%1 of %2").arg(clients - 1).arg(clients * 2);
        }, 20000));
        QVERIFY(m_devTools.evaluate(QStringLiteral("window.sameDocument === true")).toBool());
        QVERIFY(saveScreenshot(QStringLiteral("office-refreshed.png"), false));
        // The filter has to survive the refresh: still one row, because the seat given back
        // belongs to another user.
        QCOMPARE(m_devTools.evaluate(QStringLiteral("document.querySelectorAll('#connected-clients tbody tr').length")).toInt(), 1);
        // One load more than before, the reload requested above; the refresh must not have added
        // another.
        QCOMPARE(m_devTools.events(QStringLiteral("Page.loadEventFired")).size(), loads + 1);
        // Paused, it stops; resumed, it refreshes at once.
        m_devTools.evaluate(QStringLiteral("document.getElementById('refresh-pause').click()"));
        QVERIFY(m_devTools.evaluate(QStringLiteral("window.nivralicStatusPage.view.timer === null")).toBool());
        QVERIFY(m_devTools.evaluate(QStringLiteral("document.getElementById('page-refresh').textContent")).toString()
                    .startsWith(QStringLiteral("Refreshing is paused")));
        m_devTools.evaluate(QStringLiteral("document.getElementById('refresh-pause').click()"));
        QVERIFY(m_devTools.evaluate(QStringLiteral("window.nivralicStatusPage.view.timer !== null")).toBool());

        // 400 px: the tables stack, nothing scrolls sideways or is cut.
        m_devTools.call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                        {{"width", 400}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", true}});
        QTest::qWait(300);
        // Checks the page as a whole, while the expression below finds single elements whose text
        // is cut although the page does not scroll.
        QVERIFY(m_devTools.evaluate(QStringLiteral("document.documentElement.scrollWidth <= window.innerWidth")).toBool());
        // Lists the offending elements, so a failure names them by tag and first 40 characters.
        // Hidden ones have no offsetParent and are skipped, and 1 px is allowed for rounding. An
        // empty string means that nothing sticks out.
        QCOMPARE(m_devTools.evaluate(QStringLiteral(
                     "[...document.querySelectorAll('td, th, p, h1, h2, h3, button, input')].filter(e => e.offsetParent !== null"
                     " && (e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > window.innerWidth + 1))"
                     ".map(e => e.tagName + ':' + e.textContent.slice(0, 40)).join('|')")).toString(),
                 QString());
        QVERIFY(saveScreenshot(QStringLiteral("office-400.png"), true));
        QVERIFY(m_devTools.events(QStringLiteral("Runtime.exceptionThrown")).isEmpty());
        // Puts back the size set in initTestCase.
        m_devTools.call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                        {{"width", 1200}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }
};

// Needs no display: the browser is a separate headless process, and the test itself uses just the
// core event loop. The .moc file is included because the class with Q_OBJECT is defined in this
// source file.
QTEST_GUILESS_MAIN(TestBrowser)
#include "tst_browser.moc"
