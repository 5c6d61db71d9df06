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

    void writeConfig(quint16 port = 0, bool verbose = false, const QString &host = QStringLiteral("127.0.0.1"));
    void writeLicenseFile(const QString &name, const QJsonArray &entities) const;

    // Starts with "-c iniPath()" unless arguments are given.
    [[nodiscard]] bool start(const QStringList &arguments = {});
    // Starts as user nobody, allowed only so many threads: the daemon then
    // hits the system's thread limit after a few connections. Needs root.
    [[nodiscard]] bool startWithThreadLimit(int threads);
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
    qint64 residentKiB() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_log;
    quint16 m_port = 0;
};

// Runs the binary to its end and returns its exit code, output in output.
int runDaemon(const QStringList &arguments, QString &output, int timeoutMs = 10000);
