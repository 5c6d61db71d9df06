#pragma once

#include "ServerInfo.h"

#include <QThread>

#include <mutex>

class QTcpSocket;

namespace LicenseServer {

class ClientRegistry;
class HttpConnection;
class LicenseStore;
struct HttpRequest;

// Serves one accepted connection on a thread of its own, with blocking socket
// calls: reads one request and routes it by path.
class FloatingLicenseServerThread : public QThread {
    Q_OBJECT
public:
    FloatingLicenseServerThread(qintptr socketDescriptor, LicenseStore *licenseStore,
                                ClientRegistry *clientRegistry, const ServerInfo &info,
                                QObject *parent);
    ~FloatingLicenseServerThread() override;

    // Callable from any thread: shuts the connection down so that a blocking
    // read or write in run() returns at once and the worker ends.
    void abortConnection();
    // Blocks until run() has returned.
    void waitUntilFinished();

signals:
    void error(const QString &socketError);

protected:
    void run() override;

private:
    bool handleAcquire(const HttpRequest &request, HttpConnection &connection, QString &errorText);
    bool serveStatusPage(const HttpRequest &request, HttpConnection &connection, QString &errorText);
    bool serveStaticFile(const HttpRequest &request, HttpConnection &connection, QString &errorText);
    void route(const HttpRequest &request, HttpConnection &connection);
    void closeConnection(QTcpSocket &socket);

    qintptr socketDescriptor;
    LicenseStore *licenseStore;
    ClientRegistry *clientRegistry;
    ServerInfo info;

    // Guards the descriptor against being shut down after run() closed it,
    // when its number may already belong to another connection.
    std::mutex descriptorMutex;
    bool descriptorOpen = true;
};

} // namespace LicenseServer
