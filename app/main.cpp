#include "Constants.h"
#include "ServerLifecycle.h"
#include "UnixSignalProxy.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Nivra"));
    QCoreApplication::setApplicationName(QStringLiteral("nivralicserver"));
    QCoreApplication::setApplicationVersion(LicenseServer::productVersion);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Nivra License Server"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption configOption(
        QStringLiteral("c"),
        QStringLiteral("Use an alternative configuration file, default is %1").arg(LicenseServer::defaultConfigFile),
        QStringLiteral("file"), LicenseServer::defaultConfigFile);
    parser.addOption(configOption);
    parser.process(app);

    UnixSignalProxy signalProxy(&app);
    QString errorText;
    if (!signalProxy.setupSignalHandlers(errorText)) {
        qDebug() << errorText;
        return 1;
    }

    const QString configFile = parser.value(configOption);
    ServerLifecycle lifecycle(configFile);
    QObject::connect(&signalProxy, &UnixSignalProxy::sigHup, &lifecycle, &ServerLifecycle::restartServer,
                     Qt::DirectConnection);
    QObject::connect(&signalProxy, &UnixSignalProxy::sigInt, &lifecycle, &ServerLifecycle::stopServer,
                     Qt::DirectConnection);
    QObject::connect(&signalProxy, &UnixSignalProxy::sigTerm, &lifecycle, &ServerLifecycle::stopServer,
                     Qt::DirectConnection);

    qDebug() << "Using configuration from" << configFile;
    {
        const auto config = loadConfigOrLog(configFile);
        if (!config || !lifecycle.startServer(*config))
            return 1;
    }
    return app.exec();
}
