#pragma once

#include <QThread>

#include <mutex>

namespace LicenseServer {

class HttpConnection;
struct HttpRequest;
struct ServerContext;

// Serves one accepted connection on a thread of its own, with blocking socket
// calls: reads one request and routes it by path.
class FloatingLicenseServerThread : public QThread {
    Q_OBJECT
public:
    FloatingLicenseServerThread(qintptr socketDescriptor, ServerContext &context, QObject *parent);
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
    // The handlers: each writes its own responses and returns false, with the
    // reason in errorText, when the exchange failed.
    bool handleAcquire(const HttpRequest &request, HttpConnection &connection, QString &errorText);
    bool serveStatusPage(const HttpRequest &request, HttpConnection &connection, QString &errorText);
    bool serveStaticFile(const HttpRequest &request, HttpConnection &connection, QString &errorText);
    void route(const HttpRequest &request, HttpConnection &connection);
    void closeConnection();

    qintptr socketDescriptor;
    ServerContext &context;

    // Guards the descriptor against being shut down after run() closed it,
    // when its number may already belong to another connection.
    std::mutex descriptorMutex;
    bool descriptorOpen = true;
};

} // namespace LicenseServer
