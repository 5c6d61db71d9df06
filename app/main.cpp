#include "ConfigCheck.h"
#include "ServerLifecycle.h"
#include "UnixSignalProxy.h"
#include "base/Constants.h"
#include "base/Logging.h"
#include "server/ConnectionLimits.h"

#include <QCalendar>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QLoggingCategory>

#include <csignal>

int main(int argc, char *argv[])
{
    LicenseServer::installLogWriter();
    QCoreApplication app(argc, argv);
    // Qt 5.15 makes its Gregorian calendar on first use without a lock: two
    // threads formatting their first date at once (two usage reports) could
    // get an empty text. Made here, before any other thread runs.
    (void)QCalendar();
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
    const QCommandLineOption checkOption(
        QStringLiteral("check-config"),
        QStringLiteral("Check the configuration, the license directory and the usage journal's path, print what "
                       "was found and exit: 0 when all is well, 1 with the problems"));
    parser.addOption(checkOption);
    const QCommandLineOption userOption(
        QStringLiteral("user"),
        QStringLiteral("With --check-config run as root: read the files as this user, the service's (default %1 when "
                       "that user exists)")
            .arg(serviceUserName),
        QStringLiteral("name"));
    parser.addOption(userOption);
    const QCommandLineOption serverIdOption(
        QStringLiteral("server-id"), QStringLiteral("Print the id that license files are bound to, and exit"));
    parser.addOption(serverIdOption);
    const QCommandLineOption checkPolicyOption(
        QStringLiteral("check-policy"), QStringLiteral("Check a policy file and exit: 0 when it reads, 1 with the line and reason"),
        QStringLiteral("file"));
    parser.addOption(checkPolicyOption);
    parser.process(app);

    if (parser.isSet(serverIdOption))
        return printServerId(parser.value(configOption));
    if (parser.isSet(checkPolicyOption))
        return checkPolicy(parser.value(checkPolicyOption));
    if (parser.isSet(checkOption)) {
        // The report says what the loaders' debug lines would.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        return checkConfiguration(parser.value(configOption), parser.value(userOption));
    }

    UnixSignalProxy signalProxy(&app);
    QString errorText;
    if (!signalProxy.setupSignalHandlers(errorText)) {
        qDebug() << errorText;
        return 1;
    }

    // A log reader that went away (a collector restarting, a closed pipe) must
    // not take the daemon with it: a failed write to stderr is only lost.
    ::signal(SIGPIPE, SIG_IGN);
    // Connections cost descriptors: take all the system allows this process.
    LicenseServer::raiseOpenFileLimit();

    const QString configFile = parser.value(configOption);
    ServerLifecycle lifecycle(configFile);
    QObject::connect(&signalProxy, &UnixSignalProxy::sigHup, &lifecycle, &ServerLifecycle::restartServer,
                     Qt::DirectConnection);
    QObject::connect(&signalProxy, &UnixSignalProxy::sigInt, &lifecycle, &ServerLifecycle::stopServer,
                     Qt::DirectConnection);
    QObject::connect(&signalProxy, &UnixSignalProxy::sigTerm, &lifecycle, &ServerLifecycle::stopServer,
                     Qt::DirectConnection);
    QObject::connect(&signalProxy, &UnixSignalProxy::sigUsr1, &lifecycle, &ServerLifecycle::reloadLicenses,
                     Qt::DirectConnection);

    qDebug() << "Using configuration from" << configFile;
    {
        const auto config = loadConfigOrLog(configFile);
        if (!config || !lifecycle.startServer(*config))
            return 1;
    }
    return app.exec();
}
