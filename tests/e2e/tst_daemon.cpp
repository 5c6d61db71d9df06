// The real daemon: listening, static files, routing, directory reloads,
// restart and stop by signal, start-up failures.
#include "Daemon.h"
#include "HttpClient.h"
#include "base/Constants.h"
#include "server/ConnectionLimits.h"
#include "server/LeaseLoops.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTest>

#include <csignal>
#include <unistd.h>
#include <memory>
#include <vector>

namespace {

// The whole 404 body, compared byte for byte in answersNotFound, so a change to the server's page
// must be repeated here exactly. Title and heading spell "Not Found" and "Not found" differently,
// and the comparison notices that.
const QByteArray notFoundPage = "<html><head><title>404 Not Found</title></head><body><h1>404 Not found</h1></body></html>";

// Completes a TCP connection without sending a request, then drops it when the socket goes out of
// scope. A refused connection and a timeout after two seconds both give false.
bool canConnect(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(2000);
}

// Opens the connections one after another and sends nothing on them. They last as long as the
// returned vector, so callers must keep it in a variable. A failed connect is not reported here;
// the caller's later checks have to show it.
std::vector<std::unique_ptr<HttpClient>> openIdleConnections(quint16 port, int count)
{
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < count; ++i) {
        // Held by pointer, so a client stays at its address when the vector grows and needs no
        // copy or move.
        clients.push_back(std::make_unique<HttpClient>());
        clients.back()->connectTo(port);
    }
    return clients;
}

} // namespace

// Qt Test runs the private slots in order of declaration, calling a matching _data slot first for
// the rows. Cases that signal a daemon or edit its files start one of their own, so m_shared keeps
// its state for the others. Most checks read the daemon's log: a case notes the log's length
// before it acts and searches from there, so earlier lines cannot satisfy the wait.
class TestDaemon : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Daemon> m_shared; // one daemon for the read-only cases

    // Starts a daemon with one license, A for product P, with 2 seats. The totals expected
    // elsewhere build on this: adding 5 seats must give "2 licenses, 7 seats". A failed start
    // still returns the daemon, so callers test port() before going on.
    Daemon &startedDaemon(Daemon &daemon, bool verbose = false)
    {
        daemon.writeConfig(0, verbose);
        daemon.writeLicenseFile(QStringLiteral("a.lic"), {licenseEntity("A", "P", "1", 2)});
        // QVERIFY returns without a value and so cannot be used in a function that returns a
        // reference. The log is printed instead, and the caller's own check fails the case.
        if (!daemon.start() || !daemon.waitForListening())
            qWarning() << daemon.log();
        return daemon;
    }

private slots:
    void initTestCase()
    {
        m_shared = std::make_unique<Daemon>();
        startedDaemon(*m_shared);
        QVERIFY(m_shared->port() != 0);
        QVERIFY(m_shared->log().contains(QStringLiteral("\"Listening on 127.0.0.1:%1\"").arg(m_shared->port())));
        QVERIFY(m_shared->log().contains(QStringLiteral("License directory loaded: 1 licenses, 2 seats")));
    }

    void cleanupTestCase() { m_shared.reset(); }

    void servesAssets_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("contentType");
        QTest::newRow("style sheet") << "/static/stats/css/bootstrap.min.css" << "text/css";
        QTest::newRow("script") << "/static/stats/js/bootstrap.min.js" << "application/javascript";
        QTest::newRow("logo") << "/static/stats/img/Nivra_Logo_Site.png" << "image/png";
        QTest::newRow("icon") << "/static/stats/img/favicon.ico" << "image/x-icon";
        QTest::newRow("client form") << "/static/stats/img/activateDialog.png" << "image/png";
    }

    void servesAssets()
    {
        QFETCH(QString, path);
        // The expected bytes come from the Qt resource built into this test, found under the URL
        // path with a colon before it: ":/static/stats/css/bootstrap.min.css" for the style sheet.
        QFile resource(QLatin1Char(':') + path);
        QVERIFY(resource.open(QIODevice::ReadOnly));
        const QByteArray content = resource.readAll();
        // Keeps an empty or stub resource from passing the comparisons below.
        QVERIFY(content.size() > 100);

        const ParsedResponse response = fetch(m_shared->port(), path.toUtf8());
        QCOMPARE(response.statusLine, QStringLiteral("HTTP/1.1 200 OK"));
        QTEST(response.headers.value(QStringLiteral("Content-Type")), "contentType");
        QCOMPARE(response.headers.value(QStringLiteral("Connection")), QStringLiteral("Close"));
        // A missing or malformed header converts to 0, which cannot equal a size above 100, so
        // this also proves that the header is there.
        QCOMPARE(response.headers.value(QStringLiteral("Content-Length")).toInt(), content.size());
        QCOMPARE(response.body, content);
    }

    // Paths are matched exactly as sent. The query string and "%2E" rows would name an existing
    // style sheet if the server cut off the query or decoded the path, and the upper case rows
    // would match if it ignored case.
    void answersNotFound_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("unknownUrl"); // routed outside /static/, so logged
        QTest::newRow("path case") << QByteArray("/static/STATS/css/bootstrap.min.css") << false;
        QTest::newRow("static root") << QByteArray("/static/") << false;
        QTest::newRow("missing file") << QByteArray("/static/missing.png") << false;
        QTest::newRow("query string") << QByteArray("/static/stats/css/bootstrap.min.css?v=3") << false;
        QTest::newRow("percent-encoded") << QByteArray("/static/stats/css/bootstrap%2Emin.css") << false;
        QTest::newRow("directory") << QByteArray("/static/stats/img") << false;
        QTest::newRow("static without slash") << QByteArray("/static") << true;
        QTest::newRow("template") << QByteArray("/index.html") << true;
        QTest::newRow("acquire with slash") << QByteArray("/licenses/acquire/") << true;
        QTest::newRow("acquire upper case") << QByteArray("/LICENSES/ACQUIRE") << true;
        QTest::newRow("root with query") << QByteArray("/?x=1") << true;
        QTest::newRow("substitute path") << QByteArray("/nonexistent/url") << true;
    }

    void answersNotFound()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, unknownUrl);
        // The shared log grows with each row, so only text after this point belongs to the current
        // request.
        const int logStart = m_shared->log().size();
        HttpClient client;
        QVERIFY(client.connectTo(m_shared->port()));
        client.send(httpRequest("GET", path));
        ParsedResponse response;
        QVERIFY(client.readResponse(response));
        QCOMPARE(response.statusLine, QStringLiteral("HTTP/1.1 404 Not found"));
        QCOMPARE(response.headers.value(QStringLiteral("Content-Type")), QStringLiteral("text/html"));
        QCOMPARE(response.body, notFoundPage);
        QVERIFY(client.waitForClose());
        // The newline is part of the match: it ties the line to the complete path, so a longer
        // path that begins the same way is not accepted.
        const QString line = QStringLiteral("Unknown url: %1\n").arg(QString::fromUtf8(path));
        // A line that must appear is waited for, as it may reach the log after the response. Its
        // absence is checked just once, after the connection has closed.
        if (unknownUrl)
            QVERIFY2(m_shared->waitForLog(line, 5000, logStart) >= 0, qPrintable(m_shared->log().mid(logStart)));
        else
            QVERIFY(!m_shared->log().mid(logStart).contains(QStringLiteral("Unknown url")));
    }

    void statusPageForAnyMethodThenClose_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::newRow("GET") << QByteArray("GET");
        QTest::newRow("POST") << QByteArray("POST");
        QTest::newRow("DELETE") << QByteArray("DELETE");
    }

    void statusPageForAnyMethodThenClose()
    {
        QFETCH(QByteArray, method);
        HttpClient client;
        QVERIFY(client.connectTo(m_shared->port()));
        // Written out by hand to ask for keep-alive. The server must answer "Connection: Close"
        // all the same, since the close is what marks the end of the page.
        client.send(method + " / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        ParsedResponse response;
        QVERIFY(client.readResponse(response)); // no Content-Length: the body ends with the close
        QCOMPARE(response.statusLine, QStringLiteral("HTTP/1.1 200 OK"));
        QCOMPARE(response.headers.value(QStringLiteral("Content-Type")), QStringLiteral("text/html"));
        QCOMPARE(response.headers.value(QStringLiteral("Connection")), QStringLiteral("Close"));
        QVERIFY(!response.headers.contains(QStringLiteral("Content-Length")));
        QVERIFY(response.body.contains(
            QStringLiteral("<title>Nivra License Server %1 Web Interface</title>").arg(LicenseServer::productVersion).toUtf8()));
        QVERIFY(client.waitForClose());
    }

    void incompleteRequestIsLogged()
    {
        const int logStart = m_shared->log().size();
        HttpClient client;
        QVERIFY(client.connectTo(m_shared->port()));
        // Breaks off inside the request line, before any line end, so closing the socket leaves
        // the server with a request it cannot complete.
        client.send("GET / HT");
        client.close();
        // Matched only as far as the socket's own error text, which is left open.
        QVERIFY(m_shared->waitForLog(QStringLiteral("Error reading request: Socket connection broken, error: "), 5000,
                                     logStart) >= 0);
    }

    void reloadsCopiedFileAfterASecond()
    {
        Daemon daemon;
        QVERIFY(startedDaemon(daemon).port());
        // Idle connections hold workers but never the main thread.
        const auto idle = openIdleConnections(daemon.port(), 20);
        QVERIFY(answers(daemon.port()));
        const int logStart = daemon.log().size();
        // The totals become 3 licenses and 2 + 5 + 0 = 7 seats: a license without seats counts as
        // a license and adds nothing to the seats.
        daemon.writeLicenseFile(QStringLiteral("b.lic"), {licenseEntity("B", "Q", "1", 5), licenseEntity("C", "Q", "2", 0)});
        QElapsedTimer timer;
        timer.start();
        const int reloading = daemon.waitForLog(QStringLiteral("License directory contents changed, reloading"), 5000, logStart);
        QVERIFY(reloading >= 0);
        // The reload must not follow the copy at once. 800 ms stays below the full second because
        // the timer starts only after the file is written.
        QVERIFY2(timer.elapsed() >= 800, qPrintable(QString::number(timer.elapsed())));
        // Searches from the position of the reload line, so the totals have to be logged after it.
        QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 3 licenses, 7 seats"), 5000, reloading) >= 0);
        QVERIFY(answers(daemon.port()));
    }

    // Rewriting a file in place changes no directory entry: the files are
    // watched too, and a file still being written is read again once done.
    void reloadsFilesRewrittenInPlace()
    {
        Daemon daemon;
        QVERIFY(startedDaemon(daemon).port());
        const QString renewed = daemon.path(QStringLiteral("renewed.lic"));
        writeFile(renewed, licenseFileText({licenseEntity("A", "P", "1", 7)}));
        int logStart = daemon.log().size();
        // cp truncates and refills the existing a.lic, which keeps its directory entry.
        // QFile::copy would refuse an existing target, and a rename would replace the entry and so
        // miss the point of the case.
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {renewed, QDir(daemon.licenseDir()).filePath(QStringLiteral("a.lic"))}), 0);
        QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 1 licenses, 7 seats"), 2500, logStart) >= 0);

        const QByteArray text = licenseFileText({licenseEntity("B", "Q", "1", 5)});
        QFile slow(QDir(daemon.licenseDir()).filePath(QStringLiteral("b.lic")));
        QVERIFY(slow.open(QIODevice::WriteOnly));
        logStart = daemon.log().size();
        slow.write(text.left(text.size() / 2));
        // Without the flush the first half could stay in QFile's buffer, and the daemon would not
        // see the partial text that this step depends on.
        QVERIFY(slow.flush());
        QVERIFY(daemon.waitForLog(QStringLiteral("Error loading license file"), 2500, logStart) >= 0);
        // Taken before the second half is written, so a quick reload cannot be logged ahead of the
        // search. The expected 12 seats are the 7 from the renewed a.lic and the 5 from b.lic.
        logStart = daemon.log().size();
        slow.write(text.mid(text.size() / 2));
        slow.close();
        QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 2 licenses, 12 seats"), 2500, logStart) >= 0);
    }

    // A burst of files gives one reload once it settles, not one per file.
    void manyFilesArrivingGiveFewReloads()
    {
        Daemon daemon;
        QVERIFY(startedDaemon(daemon).port());
        // The files are written outside the license directory first, so that the burst itself
        // consists of quick renames and each file arrives complete.
        QTemporaryDir staging;
        for (int i = 0; i < 2000; ++i) {
            writeFile(staging.filePath(QStringLiteral("f%1.lic").arg(i)),
                      licenseFileText({licenseEntity(QStringLiteral("F%1").arg(i), "Q", "1", 1)}));
        }
        const int logStart = daemon.log().size();
        for (int i = 0; i < 2000; ++i) {
            const QString name = QStringLiteral("f%1.lic").arg(i);
            QVERIFY(QFile::rename(staging.filePath(name), QDir(daemon.licenseDir()).filePath(name)));
        }
        QVERIFY(answers(daemon.port()));
        // 2000 licenses of one seat each join license A with its 2 seats: 2001 licenses, 2002
        // seats.
        QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 2001 licenses, 2002 seats"), 10000, logStart) >= 0);
        // Two are allowed, as a pause in the middle of the renames can let one reload begin early.
        QVERIFY(daemon.log().mid(logStart).count(QStringLiteral("License directory contents changed, reloading")) <= 2);
    }

    // A directory swapped in under the configured path is the one watched.
    void followsADirectorySwappedIn()
    {
        Daemon daemon;
        QVERIFY(startedDaemon(daemon).port());
        const int logStart = daemon.log().size();
        // The old directory takes a.lic along, so only B's 5 seats may remain. The new one has to
        // follow at once: a reload that finds no directory ends the daemon, as
        // removedDirectoryEndsDaemon shows.
        QVERIFY(QDir().rename(daemon.licenseDir(), daemon.path(QStringLiteral("licenses.old"))));
        QVERIFY(QDir().mkdir(daemon.licenseDir()));
        daemon.writeLicenseFile(QStringLiteral("b.lic"), {licenseEntity("B", "Q", "1", 5)});
        int loaded = daemon.waitForLog(QStringLiteral("License directory loaded: 1 licenses, 5 seats"), 5000, logStart);
        QVERIFY2(loaded >= 0, qPrintable(daemon.log().mid(logStart)));
        // The first reload could still come from the watch on the old directory. A second file
        // proves that the new one is watched: 5 + 2 = 7 seats.
        daemon.writeLicenseFile(QStringLiteral("c.lic"), {licenseEntity("C", "Q", "1", 2)});
        QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 2 licenses, 7 seats"), 5000, loaded) >= 0);
    }

    // A directory that cannot be read keeps the licenses loaded (it would
    // list as empty); once readable again it is read as usual.
    void unreadableDirectoryKeepsTheLicenses()
    {
        Daemon daemon;
        daemon.writeConfig();
        daemon.writeLicenseFile(QStringLiteral("a.lic"), {licenseEntity("A", "P", "1", 2)});
        // Permissions bind everyone but root: run the daemon as nobody then.
        QVERIFY(::geteuid() == 0 ? daemon.startAsNobody() : daemon.start());
        QVERIFY(daemon.waitForListening());
        // The bits for others matter when the daemon runs as nobody and reaches the directory by
        // them.
        const auto listable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadOther | QFileDevice::ExeOther;
        int logStart = daemon.log().size();
        // Without the read bit the directory cannot be listed, though files in it can still be
        // reached by name.
        QVERIFY(QFile::setPermissions(daemon.licenseDir(), QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QString kept = QStringLiteral("Directory '%1' cannot be read; keeping the 1 licenses loaded").arg(daemon.licenseDir());
        // The result is kept until the permissions are restored. A QVERIFY here would leave the
        // function on failure, with the directory still unreadable.
        const bool logged = daemon.waitForLog(kept, 5000, logStart) >= 0;
        QFile::setPermissions(daemon.licenseDir(), listable);
        QVERIFY2(logged, qPrintable(daemon.log().mid(logStart)));
        HttpClient client;
        // Succeeds only if license A is still loaded.
        QVERIFY(lease(client, daemon.port(), "P", "1.0"));

        logStart = daemon.log().size();
        daemon.writeLicenseFile(QStringLiteral("b.lic"), {licenseEntity("B", "Q", "1", 5)});
        QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 2 licenses, 7 seats"), 5000, logStart) >= 0);
    }

    // "::" listens on every interface, IPv4 included; "0.0.0.0" stays IPv4 only.
    void anyAddressesAndTheirFamilies()
    {
        Daemon dualStack;
        dualStack.writeConfig(0, false, QStringLiteral("::"));
        dualStack.writeLicenseFile(QStringLiteral("a.lic"), {licenseEntity("A", "P", "1", 2)});
        QVERIFY(dualStack.start());
        QVERIFY(dualStack.waitForListening());
        HttpClient client; // connects to 127.0.0.1
        QVERIFY(client.connectTo(dualStack.port()));
        client.send(httpRequest("POST", "/licenses/acquire", acquireBody("P", "1.0")));
        ParsedResponse grant;
        QVERIFY(client.readResponse(grant));
        const ParsedResponse page = fetch(dualStack.port(), "/");
        QVERIFY2(withoutCellLabels(page.body).contains("<tr><td>127.0.0.1</td><td>A</td>"), page.body.constData());

        Daemon ipv4Only;
        ipv4Only.writeConfig(0, false, QStringLiteral("0.0.0.0"));
        // No license file was written for this daemon: an empty license directory does not prevent
        // a start, unlike a missing one in startFailures.
        QVERIFY(ipv4Only.start());
        QVERIFY(ipv4Only.waitForListening());
        QVERIFY(canConnect(ipv4Only.port()));
        // Asked of the daemons' own sockets: another process may listen on
        // the same port over IPv6.
        QVERIFY(dualStack.listensOnIPv6(dualStack.port()));
        QVERIFY(!ipv4Only.listensOnIPv6(ipv4Only.port()));
    }

    void removedDirectoryEndsDaemon()
    {
        Daemon daemon;
        QVERIFY(startedDaemon(daemon).port());
        QVERIFY(QDir(daemon.licenseDir()).removeRecursively());
        // Exit code 1 marks an end by failure; a stop by signal gives 0 in
        // stopsWithOpenConnections.
        QCOMPARE(daemon.waitForExit(), 1);
        QVERIFY2(daemon.log().contains(QStringLiteral("\"Error while reload license directory: Directory loading error: "
                                                      "Directory '%1' does not exist\"").arg(daemon.licenseDir())),
                 qPrintable(daemon.log()));
    }

    void restartListensOnEditedPort()
    {
        Daemon daemon;
        const quint16 oldPort = startedDaemon(daemon).port();
        QVERIFY(oldPort);
        const auto idle = openIdleConnections(oldPort, 20);
        const quint16 newPort = freePort();
        // The new port must be in the file before the signal, because the restart reads it from
        // there.
        daemon.writeConfig(newPort);
        const int logStart = daemon.log().size();
        daemon.sendSignal(SIGHUP);
        QVERIFY(daemon.waitForLog(QStringLiteral("\"Listening on 127.0.0.1:%1\"").arg(newPort), 5000, logStart) >= 0);
        // Nothing may be logged between the signal and the restart, whatever the 20 open
        // connections do.
        QVERIFY(daemon.log().mid(logStart).startsWith(QStringLiteral("Restarting\n")));
        QVERIFY(!canConnect(oldPort));
        QVERIFY(answers(newPort));
    }

    // What `systemctl reload` sends: the licenses are read again, the
    // configuration is not, and a seat held meanwhile stays held.
    void reloadSignalKeepsSeats()
    {
        Daemon daemon;
        QVERIFY(startedDaemon(daemon).port());
        HttpClient holder;
        QVERIFY(lease(holder, daemon.port(), QStringLiteral("P"), QStringLiteral("1")));
        // Changes the port on purpose: if the reload read the configuration, a new "Listening"
        // line would give it away below.
        daemon.writeConfig(freePort());
        const int logStart = daemon.log().size();
        daemon.sendSignal(SIGUSR1);
        QVERIFY(daemon.waitForLog(QStringLiteral("License directory loaded: 1 licenses, 2 seats"), 5000, logStart) >= 0);
        // Sent on the connection that took the lease, so the answer shows that both the connection
        // and its seat outlived the reload.
        holder.send(httpRequest("POST", "/licenses/heartbeat", R"({"heartbeat": true})"));
        ParsedResponse response;
        QVERIFY(holder.readResponse(response));
        QCOMPARE(response.body, QByteArray("{\n    \"heartbeat\": true\n}\n"));
        // Copied after the heartbeat, so a restart at any moment up to then would show.
        const QString log = daemon.log().mid(logStart);
        QVERIFY2(log.startsWith(QStringLiteral("Reloading the license directory\n")), qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("Restarting")) && !log.contains(QStringLiteral("Listening")), qPrintable(log));
    }

    void restartsTwiceForTwoHangups()
    {
        Daemon daemon;
        QVERIFY(startedDaemon(daemon).port());
        const int logStart = daemon.log().size();
        // Signals of one kind pending together may merge: send the second once
        // the first has arrived.
        daemon.sendSignal(SIGHUP);
        QVERIFY(daemon.waitForLog(QStringLiteral("Restarting"), 5000, logStart) >= 0);
        daemon.sendSignal(SIGHUP);
        // Waits for the second "Listening on", the last step of a restart. The line from the first
        // start lies before logStart and is not counted.
        QVERIFY(QTest::qWaitFor([&] { return daemon.log().mid(logStart).count(QStringLiteral("Listening on")) == 2; }, 5000));
        QCOMPARE(daemon.log().mid(logStart).count(QStringLiteral("Restarting")), 2);
    }

    void restartWithoutConfigurationEndsDaemon()
    {
        Daemon daemon;
        QVERIFY(startedDaemon(daemon).port());
        // The daemon read this file when it started, so its loss matters only once SIGHUP makes it
        // read the file again.
        QVERIFY(QFile::remove(daemon.iniPath()));
        daemon.sendSignal(SIGHUP);
        QCOMPARE(daemon.waitForExit(), 1);
        QVERIFY2(daemon.log().contains(QStringLiteral("Restarting\nError loading configuration from \"%1\" : \"File not exists\"")
                                           .arg(daemon.iniPath())),
                 qPrintable(daemon.log()));
    }

    void stopsWithOpenConnections_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }

    void stopsWithOpenConnections()
    {
        QFETCH(int, signalNumber);
        Daemon daemon;
        QVERIFY(startedDaemon(daemon).port());
        const auto idle = openIdleConnections(daemon.port(), 200);
        HttpClient leased;
        QVERIFY(leased.connectTo(daemon.port()));
        leased.send(httpRequest("POST", "/licenses/acquire", acquireBody("P", "1.0")));
        ParsedResponse grant;
        QVERIFY(leased.readResponse(grant)); // every idle connection before it is taken in

        daemon.sendSignal(signalNumber);
        daemon.sendSignal(signalNumber); // a second stop finds nothing left to destroy
        QCOMPARE(daemon.waitForExit(), 0);
        QVERIFY(daemon.log().contains(QStringLiteral("Stopping\n")));
        // The client's port is chosen by the system, so the match ends at the colon before it.
        QVERIFY(daemon.log().contains(QStringLiteral("Release seat from license 'A' by 127.0.0.1:")));
        QVERIFY(leased.waitForClose());
    }

    // Under a thread limit the daemon serves as many connections as the limit
    // leaves room for and closes the rest at once; it keeps serving, and takes
    // connections again once threads are free. Held leases need no thread:
    // far more of them than the limit's room stay held.
    void threadLimitRefusesOnlyTheNewConnections()
    {
        // The process limit does not bind root, so the daemon must run as nobody, and only root
        // can start it that way.
        if (::geteuid() != 0)
            QSKIP("needs root to run the daemon as nobody with a thread limit of its own");
        Daemon daemon;
        daemon.writeConfig();
        daemon.writeLicenseFile(QStringLiteral("a.lic"), {licenseEntity("A", "P", "1", 40)});
        // Room for 4 connections beside the threads the daemon keeps for itself.
        const int threads = 4 + LicenseServer::ConnectionLimits::reservedThreads + LicenseServer::LeaseLoops::threadCount();
        // prlimit runs the daemon under it, with the same number as soft and hard limit. Linux
        // counts the threads of the whole user, not of one process.
        QVERIFY(daemon.startAsNobody({QStringLiteral("prlimit"), QStringLiteral("--nproc=%1:%1").arg(threads)}));
        QVERIFY2(daemon.waitForListening(), qPrintable(daemon.log()));
        QVERIFY(daemon.waitForLog(QStringLiteral("Reading at most 4 of them at once")) >= 0);
        auto idle = openIdleConnections(daemon.port(), 6);
        QVERIFY(daemon.waitForLog(QStringLiteral("Connection limit of 4 reached: refused 1 connections")) >= 0);
        int closedAtOnce = 0;
        // A connection that is kept costs the full 300 ms, one that was refused returns as soon as
        // it closes. With 6 opened and room for 4, exactly 2 must close.
        for (auto &client : idle)
            closedAtOnce += client->waitForClose(300) ? 1 : 0;
        QCOMPARE(closedAtOnce, 2);

        idle.clear();
        // The daemon needs a moment to notice the closed connections and free their threads, so
        // the request is repeated for up to five seconds.
        QVERIFY(QTest::qWaitFor([&] { return answers(daemon.port()); }, 5000));

        std::vector<std::unique_ptr<HttpClient>> held;
        // 30 leases fit in the license's 40 seats but far exceed the 4 connections read at once.
        // Each is granted before the next client connects.
        for (int i = 0; i < 30; ++i) {
            held.push_back(std::make_unique<HttpClient>());
            QVERIFY2(lease(*held.back(), daemon.port(), "P", "1.0"), qPrintable(daemon.log()));
        }
        QVERIFY(answers(daemon.port()));
        // The oldest lease is tried, after 29 others have followed it: it must still be answered.
        held.front()->send(httpRequest("POST", "/", "{\"heartbeat\": true}"));
        ParsedResponse beat;
        QVERIFY(held.front()->readResponse(beat));
        QVERIFY(!daemon.log().contains(QStringLiteral("Cannot start a thread")));
        daemon.sendSignal(SIGTERM);
        QCOMPARE(daemon.waitForExit(), 0);
    }

    void startFailures()
    {
        Daemon missing;
        missing.writeConfig();
        QVERIFY(QDir(missing.licenseDir()).removeRecursively());
        // start() only reports that the process was launched. The failure inside the daemon shows
        // in its exit code and log.
        QVERIFY(missing.start());
        QCOMPARE(missing.waitForExit(), 1);
        QVERIFY2(missing.log().contains(QStringLiteral("Cannot start server \"Directory '%1' does not exist\"")
                                            .arg(missing.licenseDir())),
                 qPrintable(missing.log()));

        QTcpServer occupier;
        // No port is given, so the system picks a free one. The occupier has to outlive the
        // daemon, or the port would be free again.
        QVERIFY(occupier.listen(QHostAddress::LocalHost));
        Daemon busy;
        busy.writeConfig(occupier.serverPort());
        QVERIFY(busy.start());
        QCOMPARE(busy.waitForExit(), 1);
        QVERIFY2(busy.log().contains(QStringLiteral("Cannot start server \"The bound address is already in use\"")),
                 qPrintable(busy.log()));
        QVERIFY(!busy.log().contains(QStringLiteral("Listening on")));
    }
};

// Provides a main() with a QCoreApplication, enough for sockets and timers without a display. The
// moc output is included below because the class with Q_OBJECT is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestDaemon)
#include "tst_daemon.moc"
