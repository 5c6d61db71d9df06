// The Debian package and the service it installs, for real: CPack builds the
// package from this build, lintian checks it, dpkg installs it on this
// machine, systemd-analyze verifies the installed unit, and the installed
// binary, started as the service user with the installed configuration (on
// a free port, so a daemon on the installed one does not matter),
// tells a notify socket it is ready and serves its status page. Needs root;
// leaves a package already installed alone.
#include "Daemon.h"
#include "HttpClient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct Run {
    int exitCode;
    QString output;
};

Run run(const QString &program, const QStringList &arguments, int timeoutMs = 120000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs))
        return {-1, QStringLiteral("%1 did not finish: %2").arg(program, process.errorString())};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

// Copies an ini file with its port set to port.
bool writeWithPort(const QString &from, const QString &to, quint16 port)
{
    QFile source(from);
    QFile target(to);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly))
        return false;
    QString text = QString::fromUtf8(source.readAll());
    text.replace(QRegularExpression(QStringLiteral("^port=.*$"), QRegularExpression::MultilineOption),
                 QStringLiteral("port=%1").arg(port));
    return target.write(text.toUtf8()) > 0 && target.setPermissions(target.permissions() | QFileDevice::ReadOther);
}

const QString packageName = QStringLiteral("nivralicserver");
const QString installedConfig = QStringLiteral("/etc/opt/nivralicserver/nivralicserver.ini");

} // namespace

class TestPackage : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_work;
    QString m_package;
    bool m_installed = false;

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("installing the package needs root");
        if (run(QStringLiteral("dpkg-query"), {QStringLiteral("-W"), packageName}).exitCode == 0)
            QSKIP("nivralicserver is installed on this machine already; not touching it");
        QVERIFY(m_work.isValid());
        const Run cpack = run(QStringLiteral("cpack"), {QStringLiteral("--config"), QStringLiteral(NIVRA_BUILD_DIR "/CPackConfig.cmake"),
                                                        QStringLiteral("-B"), m_work.path()});
        QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.output));
        const QStringList debs = QDir(m_work.path()).entryList({QStringLiteral("*.deb")});
        QCOMPARE(debs.size(), 1);
        m_package = m_work.filePath(debs.first());
    }

    void cleanupTestCase()
    {
        if (m_installed)
            run(QStringLiteral("dpkg"), {QStringLiteral("--purge"), packageName});
    }

    void lintianFindsNoErrors()
    {
        const Run lintian = run(QStringLiteral("lintian"), {m_package});
        QVERIFY2(lintian.exitCode == 0 && !lintian.output.contains(QStringLiteral("E: ")), qPrintable(lintian.output));
    }

    void installedServiceVerifiesAndServes()
    {
        const Run install = run(QStringLiteral("dpkg"), {QStringLiteral("-i"), m_package});
        m_installed = true;
        QVERIFY2(install.exitCode == 0, qPrintable(install.output));
        QVERIFY(run(QStringLiteral("getent"), {QStringLiteral("passwd"), QStringLiteral("nivralic")}).exitCode == 0);
        QVERIFY(QFile::exists(installedConfig));

        const Run verify = run(QStringLiteral("systemd-analyze"),
                               {QStringLiteral("verify"), QStringLiteral("/lib/systemd/system/nivralicserver.service")});
        QVERIFY2(verify.exitCode == 0 && verify.output.trimmed().isEmpty(), qPrintable(verify.output));

        // A notify socket of our own stands in for systemd.
        const QString socketPath = m_work.filePath(QStringLiteral("notify"));
        const int notifySocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(notifySocket >= 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(socketPath).constData(), sizeof address.sun_path);
        QCOMPARE(::bind(notifySocket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QFile::setPermissions(m_work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                  | QFileDevice::ExeOther);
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
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), socketPath);
        daemon.setProcessEnvironment(environment);
        daemon.setProcessChannelMode(QProcess::MergedChannels);
        daemon.start(QStringLiteral("runuser"), {QStringLiteral("-u"), QStringLiteral("nivralic"), QStringLiteral("--"),
                                                 QStringLiteral("/usr/bin/nivralicserver"), QStringLiteral("-c"), config});
        QVERIFY(daemon.waitForStarted());
        QByteArray output;
        const auto daemonOutput = [&] {
            output += daemon.readAll();
            return QByteArray("daemon output:\n" + output);
        };

        QByteArray notified;
        QTest::qWaitFor([&] {
            char buffer[256];
            const ssize_t received = ::recv(notifySocket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (received > 0)
                notified.append(buffer, static_cast<int>(received));
            return notified.contains("READY=1") || daemon.state() == QProcess::NotRunning;
        }, 10000);
        QVERIFY2(notified.contains("READY=1"), daemonOutput().constData());

        const ParsedResponse page = fetch(port, "/");
        QVERIFY2(page.statusLine.contains(QLatin1String("200")), daemonOutput().constData());
        QVERIFY(page.body.contains("Nivra License Server"));
        // The installed configuration turns the usage journal on, in a place the user may write.
        QVERIFY2(fetch(port, "/usage.json?from=2026-12-01&to=2026-12-01").statusLine.contains(QLatin1String("200")),
                 daemonOutput().constData());

        ::kill(static_cast<pid_t>(daemon.processId()), SIGTERM);
        QVERIFY(daemon.waitForFinished(10000));
        ::close(notifySocket);
    }
};

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
