#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// One run of a client library example (examples/clients), C, C++ or Python,
// or the C one built for Windows and run under wine64 ("windows"):
// each takes the same arguments and print the same lines ("granted ID", "denied
// REASON: text", "ended REASON: text", "resumed ok: SERVER", "released
// REASON"). Without --hold it holds its seat until finish() closes its input.
class ExampleClient {
public:
    // language: "c", "cpp", "python" or "windows".
    ExampleClient(const QString &language, const QStringList &arguments);
    // Whether this build has the Windows example and wine64 to run it.
    static bool windowsAvailable();
    ~ExampleClient();

    // Waits for a line that starts with prefix; the whole line, or empty.
    QString waitForLine(const QString &prefix, int timeoutMs = 10000);
    // Every line so far.
    QString output();
    // Closes its input (a holder releases), and waits for its exit code.
    int finish(int timeoutMs = 10000);
    qint64 processId() const { return m_process.processId(); }

private:
    QProcess m_process;
    QString m_output;
};
