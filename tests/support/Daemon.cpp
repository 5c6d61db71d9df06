/*
 * Drives one server process for a test: writes its files into a temporary folder, starts it
 * directly or through a wrapper, and watches it through its output, its exit code and /proc. A
 * configuration has to be written before a start that uses it, and waitForListening() has to
 * follow, as it alone sets the port. Output passes through log(), which gathers it in m_log for
 * the waiting methods and for the destructor's last check.
 */
#include "Daemon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTest>

#include <csignal>

Daemon::Daemon()
{
    QDir(m_dir.path()).mkdir(QStringLiteral("licenses"));
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

// Stops a running daemon the way a supervisor does, and fails the test run
// when a sanitizer build of the daemon reported anything.
Daemon::~Daemon()
{
    if (m_process.state() != QProcess::NotRunning) {
        sendSignal(SIGTERM);
        // Sanitizers such as LeakSanitizer report when a process exits normally, so the daemon
        // gets 10 s to do so, and the log is read only after its end.
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    static const QRegularExpression report(QStringLiteral("(ERROR|WARNING): \\w+Sanitizer|runtime error:"));
    const QString output = log();
    const QRegularExpressionMatch match = report.match(output);
    if (match.hasMatch())
        qFatal("The daemon reported a sanitizer finding:\n%s", qPrintable(output.mid(match.capturedStart())));
}

void Daemon::writeConfig(quint16 port, bool verbose, const QString &host, const QByteArray &extraLines)
{
    writeFile(iniPath(), QStringLiteral("host=%1\nport=%2\nlicenseDirectory=%3\nverboseLogging=%4\n")
                                 .arg(host)
                                 .arg(port)
                                 .arg(licenseDir(), verbose ? QStringLiteral("true") : QStringLiteral("false"))
                                 .toUtf8()
                             + extraLines);
}

qint64 Daemon::statusValue(const QString &field) const
{
    // Without a running process processId() is 0; /proc/0 does not exist, so the result is -1.
    QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // For "VmRSS" the line "VmRSS:    5120 kB" gives 5120; the unit is dropped.
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+)").arg(field), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

int Daemon::openDescriptors() const
{
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(m_process.processId()));
    // QDir::System is needed for sockets and pipes: their links point to names like
    // "socket:[7001]", which exist nowhere, and QDir leaves broken links out otherwise.
    return descriptors.exists() ? descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size() : -1;
}

bool Daemon::listensOnIPv6(quint16 port) const
{
    QSet<QByteArray> sockets; // "socket:[inode]" of each descriptor
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(m_process.processId()));
    // symLinkTarget() returns an absolute path such as "/proc/42/fd/socket:[7001]"; the part after
    // the last slash is the link's own text.
    for (const QFileInfo &descriptor : descriptors.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        sockets.insert(QFile::encodeName(descriptor.symLinkTarget().section(QLatin1Char('/'), -1)));
    // This table covers the daemon's whole network namespace, so a matching port is not enough:
    // the inode must also be among the daemon's descriptors.
    QFile table(QStringLiteral("/proc/%1/net/tcp6").arg(m_process.processId()));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    // sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // State 0A is a listening socket. The test also drops the heading, whose fourth field is
        // "st", and the size check drops the empty last line.
        if (fields.size() < 10 || fields[3] != "0A")
            continue;
        bool ok = false;
        // The port is the hexadecimal part after the last colon: "1F90" is 8080.
        if (fields[1].mid(fields[1].lastIndexOf(':') + 1).toUShort(&ok, 16) == port && ok
            && sockets.contains("socket:[" + fields[9] + "]"))
            return true;
    }
    return false;
}

void Daemon::writeLicenseFile(const QString &name, const QJsonArray &entities) const
{
    writeFile(QDir(licenseDir()).filePath(name), licenseFileText(entities));
}

QByteArray Daemon::writeAdminToken(const QByteArray &token, QString &clientTokenFile) const
{
    const QString tokens = path(QStringLiteral("admin.tokens"));
    writeFile(tokens, "ops:" + token + "\n");
    QFile::setPermissions(tokens, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    clientTokenFile = path(QStringLiteral("token"));
    writeFile(clientTokenFile, token + "\n");
    return "adminTokenFile=" + tokens.toUtf8() + "\n";
}

bool Daemon::launch(const QJsonArray &entities, const QByteArray &extraIni)
{
    // With port 0 the system picks a free port, which waitForListening() then reads from the log.
    writeConfig(0, false, QStringLiteral("127.0.0.1"), extraIni);
    if (!entities.isEmpty())
        writeLicenseFile(QStringLiteral("licenses.lic"), entities);
    return start() && waitForListening();
}

bool Daemon::start(const QStringList &arguments)
{
    m_process.start(QStringLiteral(NIVRALICSERVER_PATH),
                    arguments.isEmpty() ? QStringList{QStringLiteral("-c"), iniPath()} : arguments);
    // True means only that the process began; it can still reject its configuration and exit.
    return m_process.waitForStarted();
}

bool Daemon::startUnder(const QStringList &wrapper)
{
    // The wrapper must replace itself with the daemon, not run it as a child: signals and /proc
    // lookups use the pid of the process started here. The list must not be empty.
    m_process.start(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral(NIVRALICSERVER_PATH), QStringLiteral("-c"), iniPath()});
    return m_process.waitForStarted();
}

bool Daemon::startAsNobody(const QStringList &wrapper)
{
    // QTemporaryDir admits its owner only, so user 65534 needs read and search rights on both
    // folders and read rights on the ini file, which must be written before this call.
    const auto readable = QFileDevice::ReadOwner | QFileDevice::ReadOther | QFileDevice::WriteOwner;
    const auto listable = readable | QFileDevice::ExeOwner | QFileDevice::ExeOther;
    QFile::setPermissions(m_dir.path(), listable);
    QFile::setPermissions(licenseDir(), listable);
    QFile::setPermissions(iniPath(), readable);
    return startUnder(QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                  QStringLiteral("--clear-groups"), QStringLiteral("--")}
                      + wrapper);
}

QString Daemon::log()
{
    // Take what the daemon wrote but no event has brought in yet, so that a
    // check for a line that must not be there sees everything up to now.
    if (m_process.state() == QProcess::Running)
        m_process.waitForReadyRead(0);
    // readAll() empties the pipe, so the text is kept in m_log. It only grows, and an index into
    // it stays valid as a later "from".
    m_log += QString::fromUtf8(m_process.readAll());
    return m_log;
}

int Daemon::waitForLog(const QString &text, int timeoutMs, int from)
{
    int index = -1;
    (void)QTest::qWaitFor([&] {
        index = log().indexOf(text, from);
        // A daemon that has exited writes nothing more, so the wait ends early instead of using up
        // its timeout.
        return index >= 0 || m_process.state() == QProcess::NotRunning;
    }, timeoutMs);
    if (index < 0)
        index = log().indexOf(text, from);
    return index;
}

bool Daemon::waitForListening(int timeoutMs)
{
    if (waitForLog(QStringLiteral("\"Listening on"), timeoutMs) < 0)
        return false;
    static const QRegularExpression listening(QStringLiteral("\"Listening on [^\"]*:(\\d+)\""));
    QRegularExpressionMatchIterator it = listening.globalMatch(log());
    while (it.hasNext())
        m_port = static_cast<quint16>(it.next().captured(1).toUInt());
    return m_port != 0;
}

void Daemon::sendSignal(int signalNumber) const
{
    // Not running: pid 0 would signal the test's whole process group.
    const pid_t pid = static_cast<pid_t>(m_process.processId());
    if (pid > 0)
        ::kill(pid, signalNumber);
    else
        qWarning() << "The daemon does not run: signal" << signalNumber << "not sent";
}

int Daemon::waitForExit(int timeoutMs)
{
    // waitForFinished() also returns false for a process that had already ended, so the state
    // decides whether this is a timeout.
    if (!m_process.waitForFinished(timeoutMs) && m_process.state() != QProcess::NotRunning)
        return -1;
    log();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

int runDaemon(const QStringList &arguments, QString &output, int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(NIVRALICSERVER_PATH), arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString daemonBinary()
{
    return QStringLiteral(NIVRALICSERVER_PATH);
}

quint16 freePort()
{
    QTcpServer probe;
    // Without a port given, listen() takes a free one. The probe releases it on return, so another
    // process can grab it before the caller binds it.
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}
