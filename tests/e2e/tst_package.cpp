// The Debian packages and the service they install, for real: CPack builds
// the server's and the client library's packages from this build, lintian
// checks them, dpkg installs them on this machine, systemd-analyze verifies
// the installed unit, and the installed binary, started as the service user
// with the installed configuration (on a free port, so a daemon on the
// installed one does not matter), tells a notify socket it is ready and
// serves its status page; programs built against the library's packages
// run. Needs root; leaves packages already installed alone.
#include "Daemon.h"
#include "HttpClient.h"
#include "LicenseFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The result of a finished command: exitCode is -1 when it did not start, ran out of time or
// crashed, and output holds both of its channels in the order they were read.
struct Run {
    int exitCode;
    QString output;
};

// Blocks until the program ends or timeoutMs has passed. Callers need only compare exitCode with
// 0, because each kind of failure gives another value.
Run run(const QString &program, const QStringList &arguments, int timeoutMs = 120000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Also false when the program could not be started, so a missing tool is reported here with
    // Qt's error text.
    if (!process.waitForFinished(timeoutMs))
        return {-1, QStringLiteral("%1 did not finish: %2").arg(program, process.errorString())};
    // exitCode() means nothing after a crash, so that case is turned into -1.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

// Copies an ini file with its port set to port and, when given, its
// license directory set to licenseDirectory.
bool writeWithPort(const QString &from, const QString &to, quint16 port, const QString &licenseDirectory = QString())
{
    QFile source(from);
    QFile target(to);
    // Opening the target for writing empties it, so from and to must be different files.
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly))
        return false;
    QString text = QString::fromUtf8(source.readAll());
    // MultilineOption lets ^ and $ match at each line, so the whole "port=..." line is replaced
    // wherever it stands. A file without such a line is copied as it is.
    text.replace(QRegularExpression(QStringLiteral("^port=.*$"), QRegularExpression::MultilineOption),
                 QStringLiteral("port=%1").arg(port));
    if (!licenseDirectory.isEmpty())
        text.replace(QRegularExpression(QStringLiteral("^licenseDirectory=.*$"), QRegularExpression::MultilineOption),
                     QStringLiteral("licenseDirectory=%1").arg(licenseDirectory));
    // The test runs as root but the daemon reads the copy as the user nivralic, hence the read
    // permission for others.
    return target.write(text.toUtf8()) > 0 && target.setPermissions(target.permissions() | QFileDevice::ReadOther);
}

// The system calls a seccomp group of systemd's allows, nested groups expanded.
QSet<QString> syscallGroup(const QString &group)
{
    QSet<QString> calls;
    // The listing has one name a line, under a heading with the group's own name and among comment
    // lines.
    const Run listed = run(QStringLiteral("systemd-analyze"), {QStringLiteral("syscall-filter"), group});
    for (const QString &line : listed.output.split(QLatin1Char('\n'))) {
        const QString name = line.trimmed();
        // Skipping the group's own name is what ends the recursion: it starts with '@' too, and
        // would otherwise be looked up again without end.
        if (name.isEmpty() || name.startsWith(QLatin1Char('#')) || name == group)
            continue;
        // A nested group is replaced by its calls, so the result has plain call names only and can
        // be compared with a trace.
        if (name.startsWith(QLatin1Char('@')))
            calls += syscallGroup(name);
        else
            calls.insert(name);
    }
    return calls;
}

// The value after "key=" in the installed unit; every line of that key.
QStringList unitValues(const QString &key)
{
    QFile unit(QStringLiteral("/lib/systemd/system/nivralicserver.service"));
    QStringList values;
    // An empty list stands for an unreadable unit as well as for a key that is not there; the
    // caller compares with the exact values, so both fail.
    if (!unit.open(QIODevice::ReadOnly))
        return values;
    for (const QString &line : QString::fromUtf8(unit.readAll()).split(QLatin1Char('\n'))) {
        // The '=' belongs to the match, so a longer key that begins with the same letters is not
        // taken. Values keep the order of the file, which matters for a filter that first allows
        // and then takes away.
        if (line.startsWith(key + QLatin1Char('=')))
            values << line.mid(key.size() + 1).trimmed();
    }
    return values;
}

const QString packageName = QStringLiteral("nivralicserver");
// Looked up one by one before the library is installed, and handed to a single dpkg call for the
// purge.
const QStringList libraryPackages{QStringLiteral("python3-nivralic"), QStringLiteral("libnivralic-dev"),
                                  QStringLiteral("libnivralic1")};
// Only read by the tests: writeWithPort makes a changed copy for each daemon they start.
const QString installedConfig = QStringLiteral("/etc/opt/nivralicserver/nivralicserver.ini");

} // namespace

// The slots share one installation and depend on their order, which Qt Test takes from the
// declarations. initTestCase builds the packages, installedServiceVerifiesAndServes installs the
// server's, and the two slots after it need it in place. cleanupTestCase purges what the flags say
// was installed.
class TestPackage : public QObject {
    Q_OBJECT

private:
    // Holds the packages, the example builds, the copied configurations, the notify socket and the
    // trace; it is deleted with the test object.
    QTemporaryDir m_work;
    QString m_package;
    // Full paths in the order of the names: 0 is the development package, 1 the library, 2 the
    // server and 3 the Python module. The slots pick them by these numbers.
    QStringList m_packages;
    // Set as soon as dpkg has run, before its result is checked, so that a half-done installation
    // is purged too.
    bool m_installed = false;
    bool m_libraryInstalled = false;

private slots:
    void initTestCase()
    {
        // A skip here skips all the slots. Both flags are still false then, so cleanupTestCase
        // removes nothing.
        if (::geteuid() != 0)
            QSKIP("installing the package needs root");
        // Has to come before anything is installed: the purge at the end would otherwise take away
        // an installation the test did not make.
        if (run(QStringLiteral("dpkg-query"), {QStringLiteral("-W"), packageName}).exitCode == 0)
            QSKIP("nivralicserver is installed on this machine already; not touching it");
        QVERIFY(m_work.isValid());
        // -B sends the packages to the temporary directory, so the list below finds none from
        // earlier builds.
        const Run cpack = run(QStringLiteral("cpack"), {QStringLiteral("--config"), QStringLiteral(NIVRA_BUILD_DIR "/CPackConfig.cmake"),
                                                        QStringLiteral("-B"), m_work.path()});
        QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.output));
        const QString architecture = run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).output.trimmed();
        const QStringList debs = QDir(m_work.path()).entryList({QStringLiteral("*.deb")});
        // entryList sorts by name, so the comparison fixes the positions used later, and it fails
        // on an extra package as well as on a missing one. The Python package is for all
        // architectures and does not carry this machine's.
        QCOMPARE(debs, QStringList({QStringLiteral("libnivralic-dev_%1_%2.deb").arg(NIVRA_VERSION, architecture),
                                    QStringLiteral("libnivralic1_%1_%2.deb").arg(NIVRA_VERSION, architecture),
                                    QStringLiteral("nivralicserver_%1_%2.deb").arg(NIVRA_VERSION, architecture),
                                    QStringLiteral("python3-nivralic_%1_all.deb").arg(NIVRA_VERSION)}));
        for (const QString &deb : debs)
            m_packages << m_work.filePath(deb);
        m_package = m_packages.at(2);
    }

    void cleanupTestCase()
    {
        // Purge, unlike remove, also deletes the configuration files, so the next run does not
        // find the package known to dpkg.
        if (m_installed)
            run(QStringLiteral("dpkg"), {QStringLiteral("--purge"), packageName});
        if (m_libraryInstalled)
            run(QStringLiteral("dpkg"), QStringList{QStringLiteral("--purge")} + libraryPackages);
    }

    void lintianFindsNothing()
    {
        const Run lintian = run(QStringLiteral("lintian"), m_packages);
        // The output is searched as well, so a warning fails the test even if lintian exits with
        // 0.
        QVERIFY2(lintian.exitCode == 0 && !lintian.output.contains(QStringLiteral("E: "))
                     && !lintian.output.contains(QStringLiteral("W: ")),
                 qPrintable(lintian.output));
    }

    // The library's packages as a vendor uses them: a C program built with
    // pkg-config and a C++ one with find_package(Nivralic), both run, and
    // the Python module imported by Debian's interpreter, each finding the
    // library where the package put it.
    void libraryPackagesBuildAndRun()
    {
        // Checked before m_libraryInstalled is set, so a skip leaves the packages that were there
        // out of the purge.
        for (const QString &package : libraryPackages) {
            if (run(QStringLiteral("dpkg-query"), {QStringLiteral("-W"), package}).exitCode == 0)
                QSKIP("the client library is installed on this machine already; not touching it");
        }
        // All three go into one call, so dpkg can settle dependencies among them whatever their
        // order.
        const Run install = run(QStringLiteral("dpkg"), {QStringLiteral("-i"), m_packages.at(0), m_packages.at(1), m_packages.at(3)});
        m_libraryInstalled = true;
        QVERIFY2(install.exitCode == 0, qPrintable(install.output));

        const QString c = m_work.filePath(QStringLiteral("example-c"));
        // A shell is needed for the $(...) around pkg-config. The flags come from there alone, so
        // wrong paths in the installed .pc file break this build.
        const Run built = run(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                     QStringLiteral("cc -o %1 %2/examples/clients/acquire.c $(pkg-config --cflags --libs nivralic)")
                                                         .arg(c, QStringLiteral(NIVRA_SOURCE_DIR))});
        QVERIFY2(built.exitCode == 0, qPrintable(built.output));

        const QString project = m_work.filePath(QStringLiteral("cpp"));
        QVERIFY(QDir().mkpath(project));
        QFile lists(project + QStringLiteral("/CMakeLists.txt"));
        QVERIFY(lists.open(QIODevice::WriteOnly));
        // The project names no include or library directory: both have to come with the imported
        // target of the installed CMake package.
        lists.write("cmake_minimum_required(VERSION 3.16)\nproject(vendor LANGUAGES CXX)\nset(CMAKE_CXX_STANDARD 17)\n"
                    "find_package(Nivralic 1 REQUIRED)\nadd_executable(example-cpp " NIVRA_SOURCE_DIR "/examples/clients/acquire.cpp)\n"
                    "target_link_libraries(example-cpp PRIVATE Nivralic::nivralic)\n");
        // Closing writes out the buffered text, which cmake reads next in a process of its own.
        lists.close();
        const Run configured = run(QStringLiteral("cmake"), {QStringLiteral("-S"), project, QStringLiteral("-B"), project + QStringLiteral("/build")});
        QVERIFY2(configured.exitCode == 0, qPrintable(configured.output));
        const Run cppBuilt = run(QStringLiteral("cmake"), {QStringLiteral("--build"), project + QStringLiteral("/build")});
        QVERIFY2(cppBuilt.exitCode == 0, qPrintable(cppBuilt.output));

        // A port nobody listens on: each says so in its words.
        const QString nobody = QStringLiteral("127.0.0.1:%1").arg(freePort());
        const QStringList arguments{QStringLiteral("--hold"), QStringLiteral("0"), nobody, QStringLiteral("P"),
                                    QStringLiteral("1")};
        for (const QString &program : {c, project + QStringLiteral("/build/example-cpp")}) {
            const Run ran = run(program, arguments);
            QCOMPARE(ran.exitCode, 1);
            QVERIFY2(ran.output.startsWith(QStringLiteral("denied connect_failed: %1: Connection refused").arg(nobody)),
                     qPrintable(ran.output));
        }
        // The full path keeps out another python3 that may come first in PATH and would not look
        // where the package put the module.
        const Run python = run(QStringLiteral("/usr/bin/python3"),
                               {QStringLiteral("-c"), QStringLiteral("import nivralic; print(nivralic.code_name(2))")});
        QCOMPARE(python.output, QStringLiteral("all_taken\n"));
    }

    void installedServiceVerifiesAndServes()
    {
        const Run install = run(QStringLiteral("dpkg"), {QStringLiteral("-i"), m_package});
        m_installed = true;
        QVERIFY2(install.exitCode == 0, qPrintable(install.output));
        // The package has to create this user; runuser and strace start the daemon under it later.
        QVERIFY(run(QStringLiteral("getent"), {QStringLiteral("passwd"), QStringLiteral("nivralic")}).exitCode == 0);
        QVERIFY(QFile::exists(installedConfig));
        // Enabled as Debian's helpers enable a service, also where systemd
        // does not run; and told when it was not started.
        QVERIFY(QFileInfo(QStringLiteral("/etc/systemd/system/multi-user.target.wants/nivralicserver.service")).isSymLink());
        // This directory exists only where systemd is the running init, so in a container the
        // install must print the message instead.
        if (!QFileInfo::exists(QStringLiteral("/run/systemd/system")))
            QVERIFY2(install.output.contains(QStringLiteral("systemd is not running here, so the service was not started")),
                     qPrintable(install.output));
        // The check a start would make, as the service's user, by default.
        const Run check = run(QStringLiteral("/usr/bin/nivralicserver"), {QStringLiteral("--check-config")});
        QVERIFY2(check.output.contains(QStringLiteral("Checked as user nivralic, who reads the files as the service")),
                 qPrintable(check.output));
        QVERIFY2(check.exitCode == 0, qPrintable(check.output));

        const Run verify = run(QStringLiteral("systemd-analyze"),
                               {QStringLiteral("verify"), QStringLiteral("/lib/systemd/system/nivralicserver.service")});
        // verify can print warnings and still exit with 0, so silence is demanded as well.
        QVERIFY2(verify.exitCode == 0 && verify.output.trimmed().isEmpty(), qPrintable(verify.output));

        // A notify socket of our own stands in for systemd.
        const QString socketPath = m_work.filePath(QStringLiteral("notify"));
        // A datagram socket, as the notify protocol sends each message as one datagram. It is
        // bound before the daemon starts, so no message can be missed.
        const int notifySocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(notifySocket >= 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // sun_path is a short fixed array, and qstrncpy cuts a longer path to fit and ends it with
        // a zero.
        qstrncpy(address.sun_path, QFile::encodeName(socketPath).constData(), sizeof address.sun_path);
        QCOMPARE(::bind(notifySocket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // A QTemporaryDir is open to its owner only. The service user needs the execute bit to
        // reach the socket and the configuration inside, but not to list the directory.
        QFile::setPermissions(m_work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                  | QFileDevice::ExeOther);
        // Sending to a Unix socket needs write permission on its file, and the daemon does not run
        // as root.
        QFile::setPermissions(socketPath, QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadOwner
                                              | QFileDevice::WriteOwner);

        // The installed configuration on a port of the test's choosing: a
        // daemon already listening on the installed port must not matter.
        const quint16 port = freePort();
        QVERIFY(port != 0);
        const QString config = m_work.filePath(QStringLiteral("nivralicserver.ini"));
        QVERIFY(writeWithPort(installedConfig, config, port));

        QProcess daemon;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Added to the inherited environment, which runuser passes on to the daemon as it is not
        // asked for a login shell.
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), socketPath);
        daemon.setProcessEnvironment(environment);
        daemon.setProcessChannelMode(QProcess::MergedChannels);
        daemon.start(QStringLiteral("runuser"), {QStringLiteral("-u"), QStringLiteral("nivralic"), QStringLiteral("--"),
                                                 QStringLiteral("/usr/bin/nivralicserver"), QStringLiteral("-c"), config});
        QVERIFY(daemon.waitForStarted());
        QByteArray output;
        // readAll empties the process's buffer, so the text is gathered in output; each failure
        // message then shows everything printed so far.
        const auto daemonOutput = [&] {
            output += daemon.readAll();
            return QByteArray("daemon output:\n" + output);
        };

        QByteArray notified;
        (void)QTest::qWaitFor([&] {
            char buffer[256];
            // MSG_DONTWAIT returns at once when nothing has come, so qWaitFor can keep polling and
            // keep its time limit.
            const ssize_t received = ::recv(notifySocket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (received > 0)
                notified.append(buffer, static_cast<int>(received));
            // A daemon that has quit ends the wait early. The result of the wait is dropped
            // because the check after it decides, with the daemon's output as its message.
            return notified.contains("READY=1") || daemon.state() == QProcess::NotRunning;
        }, 10000);
        QVERIFY2(notified.contains("READY=1"), daemonOutput().constData());

        // Comes after READY=1 on purpose: the daemon has said that it is ready, so the page must
        // be served without a retry.
        const ParsedResponse page = fetch(port, "/");
        QVERIFY2(page.statusLine.contains(QLatin1String("200")), daemonOutput().constData());
        QVERIFY(page.body.contains("Nivra License Server"));
        // The installed configuration turns the usage journal on, in a place the user may write.
        QVERIFY2(fetch(port, "/usage.json?from=2026-12-01&to=2026-12-01").statusLine.contains(QLatin1String("200")),
                 daemonOutput().constData());

        ::kill(static_cast<pid_t>(daemon.processId()), SIGTERM);
        // SIGTERM has to end the daemon within ten seconds.
        QVERIFY(daemon.waitForFinished(10000));
        ::close(notifySocket);
    }

    // systemd's own rating of the installed unit's confinement.
    void installedUnitIsConfined()
    {
        // Run alone, this slot fails here, as the unit is installed by the slot before it.
        QVERIFY(m_installed);
        // --offline=true rates the unit file itself, so no running systemd is needed.
        const Run security = run(QStringLiteral("systemd-analyze"),
                                 {QStringLiteral("security"), QStringLiteral("--offline=true"),
                                  QStringLiteral("/lib/systemd/system/nivralicserver.service")});
        const QRegularExpressionMatch level =
            QRegularExpression(QStringLiteral("Overall exposure level for nivralicserver.service: ([0-9.]+)")).match(security.output);
        QVERIFY2(level.hasMatch(), qPrintable(security.output));
        // The scale runs from 0 to 10 and lower means more confined: a unit rated 1.8 passes, one
        // rated 2.1 does not.
        QVERIFY2(level.captured(1).toDouble() <= 2.0, qPrintable(security.output));
        qInfo("exposure %s", qPrintable(level.captured(1)));
    }

    // Every system call of a whole run (start, page, metrics, a lease with
    // heartbeats, a denial, a report, a license reload, a restart, a stop)
    // is one the unit's filter lets through, so the filter cannot break the
    // daemon on a path the tests take.
    void unitSyscallFilterAllowsARun()
    {
        QVERIFY(m_installed);
        // The set of allowed calls below is worked out from just these two values, so a change to
        // the unit's filter has to be followed there; until then this check fails.
        QCOMPARE(unitValues(QStringLiteral("SystemCallFilter")),
                 (QStringList{QStringLiteral("@system-service"), QStringLiteral("~@privileged")}));
        // The "~" in the unit takes a group away from what was allowed before, hence the
        // subtraction: a call in both groups is refused.
        const QSet<QString> allowed = syscallGroup(QStringLiteral("@system-service")) - syscallGroup(QStringLiteral("@privileged"));
        // Shows that the listing was understood. With systemd-analyze missing, the set would be
        // empty and each call in the trace would look refused.
        QVERIFY(allowed.contains(QStringLiteral("read")));

        QTemporaryDir licenses;
        // The service user has to list this directory and open files in it, so others get both the
        // read and the execute bit.
        QVERIFY(QFile::setPermissions(licenses.path(), QFile::permissions(licenses.path()) | QFileDevice::ReadOther
                                                           | QFileDevice::ExeOther));
        // One seat is enough for the whole run: the first client takes it and the second is
        // denied.
        writeFile(licenses.filePath(QStringLiteral("site.lic")),
                  licenseFileText({licenseEntity(QStringLiteral("A"), QStringLiteral("P"), QStringLiteral("1"), 1)}));
        QFile::setPermissions(licenses.filePath(QStringLiteral("site.lic")), QFileDevice::ReadOwner | QFileDevice::ReadOther);
        const quint16 port = freePort();
        const QString config = m_work.filePath(QStringLiteral("traced.ini"));
        QVERIFY(writeWithPort(installedConfig, config, port, licenses.path()));
        const QString trace = m_work.filePath(QStringLiteral("trace"));
        QProcess daemon;
        daemon.setProcessChannelMode(QProcess::MergedChannels);
        // -f follows threads and child processes, -u runs the daemon as the service user, and -o
        // keeps the trace out of the daemon's own output, which is searched below.
        daemon.start(QStringLiteral("strace"), {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), trace,
                                                QStringLiteral("-u"), QStringLiteral("nivralic"),
                                                QStringLiteral("/usr/bin/nivralicserver"), QStringLiteral("-c"), config});
        QVERIFY2(daemon.waitForStarted(), "strace is not installed (scripts/setup.sh test)");
        // peek leaves the output in the buffer. Reading it here would remove the first "Listening
        // on", and the count of 2 after the restart would never be reached.
        QVERIFY(QTest::qWaitFor([&] { return daemon.peek(4096).contains("Listening on"); }, 20000));

        QVERIFY(fetch(port, "/").statusLine.contains(QLatin1String("200")));
        QVERIFY(fetch(port, "/metrics").statusLine.contains(QLatin1String("200")));
        QVERIFY(fetch(port, "/usage.json?from=2026-12-01&to=2026-12-01").statusLine.contains(QLatin1String("200")));
        HttpClient holder, denied;
        QVERIFY(lease(holder, port, QStringLiteral("P"), QStringLiteral("1")));
        ParsedResponse response;
        for (int i = 0; i < 2; ++i) {
            holder.send(httpRequest("POST", "/licenses/heartbeat", R"({"heartbeat": true})"));
            QVERIFY(holder.readResponse(response));
        }
        // Must happen while holder still has the only seat, so it comes before the close.
        QVERIFY(acquire(denied, port, QStringLiteral("P"), QStringLiteral("1"), response) && !isGrant(response));
        holder.close();
        // processId() would give strace's id. The configuration path is in the command lines of
        // both strace and the daemon, and -n picks the newer one, the daemon.
        const pid_t pid = static_cast<pid_t>(run(QStringLiteral("pgrep"), {QStringLiteral("-n"), QStringLiteral("-f"), config}).output.trimmed().toInt());
        // No match leaves an empty output and so 0, and kill() with 0 would signal the test's own
        // process group.
        QVERIFY(pid > 0);
        ::kill(pid, SIGUSR1);
        // Each signal waits for the log line of the one before, so that the reload and the restart
        // both really run under the trace.
        QVERIFY(QTest::qWaitFor([&] { return daemon.peek(1 << 20).contains("Reloading the license directory"); }, 10000));
        ::kill(pid, SIGHUP);
        // One line is from the start and the second from the restart.
        QVERIFY(QTest::qWaitFor([&] { return daemon.peek(1 << 20).count("Listening on") == 2; }, 20000));
        ::kill(pid, SIGTERM);
        // strace ends with the daemon it follows, so the trace file is complete from here on.
        QVERIFY(daemon.waitForFinished(20000));

        QFile traced(trace);
        QVERIFY(traced.open(QIODevice::ReadOnly));
        QSet<QString> used;
        // With -f each line starts with a process id: "1234 openat(AT_FDCWD, ..." gives openat.
        // Signal lines and "<... read resumed>" do not match, and the call's first line has
        // already counted it.
        const QRegularExpression call(QStringLiteral("^\\d+ +([a-z0-9_]+)\\("));
        for (const QString &line : QString::fromUtf8(traced.readAll()).split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = call.match(line);
            if (match.hasMatch())
                used.insert(match.captured(1));
        }
        // Shows that the trace caught the daemon serving connections; an empty trace would
        // otherwise pass, having no refused call in it.
        QVERIFY(used.contains(QStringLiteral("accept4")) || used.contains(QStringLiteral("accept")));
        QStringList refused = (used - allowed).values();
        // A QSet has no fixed order, so the names are sorted to make the failure message the same
        // each time.
        refused.sort();
        QVERIFY2(refused.isEmpty(), qPrintable(refused.join(QLatin1Char(' '))));
    }
};

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
