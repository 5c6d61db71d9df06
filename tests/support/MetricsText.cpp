/*
 * Fetches a daemon's metrics, picks single values out of the text and has promtool check its
 * format. sampleValue and promtoolComplaints work on any text given, so a test can fetch once and
 * ask both.
 */
#include "MetricsText.h"

#include "HttpClient.h"

#include <QProcess>

double sampleValue(const QByteArray &metrics, const QString &sample)
{
    for (const QByteArray &line : metrics.split('\n')) {
        // The value follows the last space, since label values may hold spaces too: 'a{b="c d"} 3'
        // splits into the sample 'a{b="c d"}' and 3.
        const int space = line.lastIndexOf(' ');
        if (!line.startsWith('#') && space > 0 && QString::fromUtf8(line.left(space)) == sample)
            return line.mid(space + 1).toDouble();
    }
    return -1;
}

QByteArray metricsOf(quint16 port)
{
    const ParsedResponse response = fetch(port, "/metrics");
    return response.statusLine.contains(QLatin1String("200")) ? response.body : QByteArray();
}

QString promtoolComplaints(const QByteArray &metrics)
{
    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!promtool.waitForStarted())
        return QStringLiteral("promtool is missing: run scripts/setup.sh test");
    promtool.write(metrics);
    // promtool reads its standard input to the end, so without this it would wait for more until
    // the timeout.
    promtool.closeWriteChannel();
    if (!promtool.waitForFinished(30000))
        return QStringLiteral("promtool did not finish");
    return promtool.exitCode() == 0 ? QString() : QString::fromUtf8(promtool.readAll());
}
