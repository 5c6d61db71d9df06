#pragma once

#include <QThread>

#include <condition_variable>
#include <mutex>

namespace LicenseServer {

class HttpConnection;
struct HttpRequest;
struct ServerContext;

// Serves one accepted connection at a time on a thread of its own, with
// blocking socket calls: reads one request and routes it by path. Once the
// connection is closed the thread waits a while for the next one, so that a
// busy server does not create a thread per connection.
class FloatingLicenseServerThread : public QThread {
    Q_OBJECT
public:
    // The deepest path, a JSON body at the parser's nesting limit, needs
    // more than 256 KiB and well under this, AddressSanitizer included;
    // ThreadSanitizer's frames need several times more. The default of 8 MiB would cost each thread
    // creation dear in mappings and page faults.
#ifdef NIVRA_THREAD_SANITIZER
    static constexpr uint stackSizeBytes = 4 * 1024 * 1024;
#else
    static constexpr uint stackSizeBytes = 512 * 1024;
#endif
    // A worker without a connection ends after this long.
    static constexpr int idleTimeoutMs = 10000;

    FloatingLicenseServerThread(qintptr socketDescriptor, ServerContext &context, QObject *parent);
    ~FloatingLicenseServerThread() override;

    // Gives an idle worker its next connection; false when the worker has
    // begun to end (idle too long, or stopped) and cannot take it.
    bool serveNext(qintptr socketDescriptor);
    // Callable from any thread: shuts the connection down so that a blocking
    // read or write in run() returns at once, and ends the worker.
    void abortConnection();
    // Blocks until run() has returned.
    void waitUntilFinished();

signals:
    void error(const QString &socketError);
    // Raised from the worker thread after each connection is closed.
    void connectionFinished();

protected:
    void run() override;

private:
    // The handlers: each writes its own responses and returns false, with the
    // reason in errorText, when the exchange failed.
    bool handleAcquire(const HttpRequest &request, HttpConnection &connection, QString &errorText);
    bool serveStatusPage(const HttpRequest &request, HttpConnection &connection, QString &errorText);
    bool serveStaticFile(const HttpRequest &request, HttpConnection &connection, QString &errorText);
    void route(const HttpRequest &request, HttpConnection &connection);
    void serveConnection();
    void closeConnection();
    bool waitForNextConnection();

    qintptr socketDescriptor;
    ServerContext &context;

    // Guards the descriptor against being shut down after run() closed it,
    // when its number may already belong to another connection, and hands
    // over the next connection.
    std::mutex descriptorMutex;
    std::condition_variable nextConnection;
    bool descriptorOpen = true;
    bool ending = false;
};

} // namespace LicenseServer
