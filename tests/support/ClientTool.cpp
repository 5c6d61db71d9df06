#include "ClientTool.h"

#include <QProcess>
#include <QTest>

ClientRun runClient(const QStringList &arguments)
{
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral(NIVRALIC_CLIENT_PATH), arguments);
    ClientRun run;
    (void)QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 20000);
    if (client.state() == QProcess::NotRunning && client.exitStatus() == QProcess::NormalExit)
        run.exitCode = client.exitCode();
    client.kill();
    client.waitForFinished();
    run.output = QString::fromUtf8(client.readAll());
    return run;
}
