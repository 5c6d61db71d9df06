#pragma once

#include "LicenseFiles.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// Runs the real nivralicserver binary on loopback with a configuration and a
// license directory of its own in a temporary folder.
class Daemon {
public:
    Daemon();
    ~Daemon();

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString iniPath() const { return path(QStringLiteral("server.ini")); }
    QString licenseDir() const { return path(QStringLiteral("licenses")); }
    // Turns the admin API on with one token, operator "ops": writes the
    // token file (readable by its owner only, as the daemon demands) and a
    // file of the token alone for the client tool's --token-file. Returns
    // the ini line that names the token file.
    QByteArray writeAdminToken(const QByteArray &token, QString &clientTokenFile) const;

    // extraLines: further ini lines, each ending in a line break.
    void writeConfig(quint16 port = 0, bool verbose = false, const QString &host = QStringLiteral("127.0.0.1"),
                     const QByteArray &extraLines = QByteArray());
    void writeLicenseFile(const QString &name, const QJsonArray &entities) const;

    // The usual start: a configuration on a free port with extraIni, the
    // entities in licenses.lic (none: no file), started and listening.
    [[nodiscard]] bool launch(const QJsonArray &entities = {}, const QByteArray &extraIni = QByteArray());
    // Starts with "-c iniPath()" unless arguments are given.
    [[nodiscard]] bool start(const QStringList &arguments = {});
    // Starts through a wrapper command that then runs the daemon, such as
    // {"prlimit", "--nofile=128:128"}.
    [[nodiscard]] bool startUnder(const QStringList &wrapper);
    // Starts as user nobody, through the wrapper if one is given. Needs root.
    [[nodiscard]] bool startAsNobody(const QStringList &wrapper = {});
    // A line of /proc/<pid>/status as a number (Threads, VmRSS...), or -1.
    qint64 statusValue(const QString &field) const;
    // Descriptors the daemon has open, or -1.
    int openDescriptors() const;
    // Whether one of the daemon's own sockets listens on port over IPv6
    // (a "::" listener does, a "0.0.0.0" one does not), whatever other
    // processes listen on.
    bool listensOnIPv6(quint16 port) const;
    // Waits for the listening line and takes the port from it.
    bool waitForListening(int timeoutMs = 10000);
    // Waits until the log holds text after position from; returns its index or -1.
    int waitForLog(const QString &text, int timeoutMs = 5000, int from = 0);
    // Everything the daemon has written so far, read from its pipe first.
    QString log();
    void sendSignal(int signalNumber) const;
    // The exit code, or -1 when the daemon still runs after timeoutMs.
    int waitForExit(int timeoutMs = 10000);

    quint16 port() const { return m_port; }
    // The daemon's resident memory (VmRSS) in KiB, or -1.
    qint64 residentKiB() const { return statusValue(QStringLiteral("VmRSS")); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_log;
    quint16 m_port = 0;
};

// The path of the nivralicserver binary under test.
QString daemonBinary();

// A port that was free a moment ago.
quint16 freePort();

// Runs the binary to its end and returns its exit code, output in output.
int runDaemon(const QStringList &arguments, QString &output, int timeoutMs = 10000);
