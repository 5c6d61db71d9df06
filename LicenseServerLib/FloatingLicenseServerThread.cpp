#include "FloatingLicenseServerThread.h"

#include "Logging.h"
#include "http/HttpConnection.h"
#include "responses/StaticFiles.h"
#include "responses/StatusPage.h"

#include <QDebug>
#include <QTcpSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace LicenseServer {

FloatingLicenseServerThread::FloatingLicenseServerThread(qintptr socketDescriptor, LicenseStore *licenseStore,
                                                         ClientRegistry *clientRegistry, const ServerInfo &info,
                                                         QObject *parent)
    : QThread(parent), socketDescriptor(socketDescriptor), licenseStore(licenseStore),
      clientRegistry(clientRegistry), info(info)
{
}

FloatingLicenseServerThread::~FloatingLicenseServerThread()
{
    waitUntilFinished();
}

void FloatingLicenseServerThread::waitUntilFinished()
{
    wait();
    // Qt's own thread handshake is invisible to ThreadSanitizer; taking the
    // lock that run() takes last orders its end before whatever comes next.
    const std::lock_guard<std::mutex> locker(descriptorMutex);
}

void FloatingLicenseServerThread::abortConnection()
{
    const std::lock_guard<std::mutex> locker(descriptorMutex);
    if (descriptorOpen)
        ::shutdown(static_cast<int>(socketDescriptor), SHUT_RDWR);
}

void FloatingLicenseServerThread::closeConnection(QTcpSocket &socket)
{
    const std::lock_guard<std::mutex> locker(descriptorMutex);
    socket.close();
    descriptorOpen = false;
}

void FloatingLicenseServerThread::run()
{
    QTcpSocket socket;
    if (!socket.setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        emit error(socket.errorString());
        qCritical() << "Error setting descriptor" << socket.errorString();
        const std::lock_guard<std::mutex> locker(descriptorMutex);
        ::close(static_cast<int>(socketDescriptor));
        descriptorOpen = false;
        return;
    }

    HttpConnection connection(socket);
    HttpRequest request;
    QString errorText;
    if (!connection.readRequest(request, errorText, 0)) {
        closeConnection(socket);
        emit error(errorText);
        logInfoPlain(QStringLiteral("Error reading request: ") + errorText);
        return;
    }
    route(request, connection);
    closeConnection(socket);
}

void FloatingLicenseServerThread::route(const HttpRequest &request, HttpConnection &connection)
{
    QString errorText;
    if (request.path == QLatin1String("/licenses/acquire")) {
        if (!handleAcquire(request, connection, errorText))
            emit error(errorText);
    } else if (request.path == QLatin1String("/")) {
        if (!serveStatusPage(request, connection, errorText)) {
            emit error(errorText);
            logInfoPlain(QStringLiteral("Error processing %1 ").arg(request.path) + errorText);
        }
    } else if (request.path.startsWith(QLatin1String("/static/"))) {
        serveStaticFile(request, connection, errorText);
    } else {
        const HttpRequest notFound(QStringLiteral("GET"), QStringLiteral("/nonexistent/url"),
                                   QStringLiteral("1.0"), HttpHeaders(), QByteArray());
        serveStaticFile(notFound, connection, errorText);
        logInfoPlain(QStringLiteral("Unknown url: ") + request.path);
    }
}

bool FloatingLicenseServerThread::serveStatusPage(const HttpRequest &, HttpConnection &connection,
                                                  QString &errorText)
{
    return respondWithStatusPage(connection, info, *clientRegistry, *licenseStore, errorText);
}

bool FloatingLicenseServerThread::serveStaticFile(const HttpRequest &request, HttpConnection &connection,
                                                  QString &errorText)
{
    return respondWithStaticFile(request, connection, errorText);
}

} // namespace LicenseServer
