#include "ExampleClient.h"

#include <QProcessEnvironment>
#include <QTest>

ExampleClient::ExampleClient(const QString &language, const QStringList &arguments)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (language == QLatin1String("python")) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(NIVRA_SOURCE_DIR "/python"));
        environment.insert(QStringLiteral("NIVRALIC_LIBRARY"), QStringLiteral(NIVRALIC_LIBRARY_PATH));
        // Nothing written into the source tree, which the package is built from.
        environment.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        // Debian's interpreter, whatever else the PATH offers.
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        QStringList{QStringLiteral(NIVRA_SOURCE_DIR "/examples/clients/acquire.py")} + arguments);
    } else if (language == QLatin1String("windows")) {
#ifdef NIVRALIC_WINDOWS_EXAMPLE
        // A prefix of the build's own, made at its first use; no dialogs for
        // the .NET and HTML runtimes nobody here needs, and no debug noise.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("WINEPREFIX"), QStringLiteral(NIVRA_WINE_PREFIX));
        environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(NIVRA_WINE64), QStringList{QStringLiteral(NIVRALIC_WINDOWS_EXAMPLE)} + arguments);
#endif
    } else {
        m_process.start(language == QLatin1String("cpp") ? QStringLiteral(NIVRALIC_EXAMPLE_CPP_PATH)
                                                         : QStringLiteral(NIVRALIC_EXAMPLE_C_PATH),
                        arguments);
    }
    m_process.waitForStarted();
}

bool ExampleClient::windowsAvailable()
{
#ifdef NIVRALIC_WINDOWS_EXAMPLE
    return true;
#else
    return false;
#endif
}

ExampleClient::~ExampleClient()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QString ExampleClient::output()
{
    // Windows writes its lines with CR LF.
    m_output += QString::fromUtf8(m_process.readAllStandardOutput()).remove(QLatin1Char('\r'));
    return m_output;
}

QString ExampleClient::waitForLine(const QString &prefix, int timeoutMs)
{
    QString line;
    const auto found = [&] {
        for (const QString &candidate : output().split(QLatin1Char('\n'))) {
            if (candidate.startsWith(prefix) && output().contains(candidate + QLatin1Char('\n'))) {
                line = candidate;
                return true;
            }
        }
        return false;
    };
    (void)QTest::qWaitFor(found, timeoutMs);
    return line;
}

int ExampleClient::finish(int timeoutMs)
{
    m_process.closeWriteChannel();
    // waitForFinished says false for a process that has ended already: one
    // whose lease ended may be gone before the test asks.
    const bool ended = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    if (!ended || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    output();
    return m_process.exitCode();
}
