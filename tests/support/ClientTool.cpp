/*
 * Runs a command line tool until it ends, or kills it after 20 s, and returns its exit code and
 * merged output; the public runners share one helper and differ in the binary path.
 */
#include "ClientTool.h"

#include <QProcess>
#include <QTest>

namespace {

ClientRun runTool(const QString &program, const QStringList &arguments)
{
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(program, arguments);
    ClientRun run;
    (void)QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 20000);
    if (client.state() == QProcess::NotRunning && client.exitStatus() == QProcess::NormalExit)
        run.exitCode = client.exitCode();
    // Ends a client that outlived the wait, so that readAll() gets everything it wrote.
    client.kill();
    client.waitForFinished();
    run.output = QString::fromUtf8(client.readAll());
    return run;
}

} // namespace

QString clientToolPath()
{
    return QStringLiteral(NIVRALIC_CLIENT_PATH);
}

ClientRun runClient(const QStringList &arguments)
{
    return runTool(QStringLiteral(NIVRALIC_CLIENT_PATH), arguments);
}

ClientRun runLicenseTool(const QStringList &arguments)
{
    return runTool(QStringLiteral(NIVRALIC_LICENSE_PATH), arguments);
}
