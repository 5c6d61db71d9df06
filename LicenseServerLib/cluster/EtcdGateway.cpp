#include "EtcdGateway.h"

#include "ServerMetrics.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LicenseServer {

namespace {

// Larger answers are refused: etcd's biggest here is a license's seat keys.
constexpr int maxBodyBytes = 64 * 1024 * 1024;
constexpr int maxHeadBytes = 64 * 1024;

int remainingMs(const QDeadlineTimer &deadline)
{
    return static_cast<int>(qMax<qint64>(0, deadline.remainingTime()));
}

// Waits for events on the descriptor until the deadline; false on a time-out.
bool waitFor(int descriptor, short events, const QDeadlineTimer &deadline)
{
    pollfd entry{descriptor, events, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, remainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool sendAll(int descriptor, const QByteArray &bytes, const QDeadlineTimer &deadline, QString &errorText)
{
    qint64 sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(descriptor, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(descriptor, POLLOUT, deadline)) {
                errorText = QStringLiteral("request not sent within the time-out");
                return false;
            }
        } else if (!(n < 0 && errno == EINTR)) {
            errorText = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Reads one HTTP/1.1 response off a connection: by Content-Length, chunked,
// or up to the close.
class ResponseReader {
public:
    ResponseReader(int descriptor, const QDeadlineTimer &deadline) : m_descriptor(descriptor), m_deadline(deadline) {}

    bool read(int &status, QByteArray &body, bool &reusable)
    {
        int headEnd = -1;
        while ((headEnd = m_buffer.indexOf("\r\n\r\n")) < 0) {
            if (m_buffer.size() > maxHeadBytes)
                return fail(QStringLiteral("answer head too large"));
            if (!receive())
                return false;
        }
        const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
        qint64 length = -1;
        bool chunked = false;
        reusable = true;
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            const QByteArray name = lines.at(i).left(colon).trimmed().toLower();
            const QByteArray value = lines.at(i).mid(colon + 1).trimmed().toLower();
            if (name == "content-length")
                length = value.toLongLong();
            else if (name == "transfer-encoding")
                chunked = value.contains("chunked");
            else if (name == "connection" && value == "close")
                reusable = false;
        }
        m_position = headEnd + 4;
        if (status == 0 || length > maxBodyBytes)
            return fail(QStringLiteral("not an HTTP answer"));
        if (chunked)
            return readChunks(body);
        if (length >= 0) {
            if (!receiveUpTo(m_position + length))
                return false;
            body = m_buffer.mid(m_position, static_cast<int>(length));
            return true;
        }
        reusable = false;
        while (receive()) {
        }
        body = m_buffer.mid(m_position);
        return m_closed;
    }

    bool nothingReceived() const { return m_buffer.isEmpty(); }
    QString errorText() const { return m_errorText; }

private:
    bool readChunks(QByteArray &body)
    {
        while (true) {
            const int lineEnd = lineEndFrom(m_position);
            if (lineEnd < 0)
                return false;
            bool ok = false;
            const qint64 size = m_buffer.mid(m_position, lineEnd - m_position).split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0 || body.size() + size > maxBodyBytes)
                return fail(QStringLiteral("bad chunk in the answer"));
            m_position = lineEnd + 2;
            if (size == 0)
                return skipTrailers();
            if (!receiveUpTo(m_position + size + 2))
                return false;
            body += m_buffer.mid(m_position, static_cast<int>(size));
            m_position += static_cast<int>(size) + 2;
        }
    }

    bool skipTrailers()
    {
        while (true) {
            const int lineEnd = lineEndFrom(m_position);
            if (lineEnd < 0)
                return false;
            const bool empty = lineEnd == m_position;
            m_position = lineEnd + 2;
            if (empty)
                return true;
        }
    }

    int lineEndFrom(int from)
    {
        int lineEnd = -1;
        while ((lineEnd = m_buffer.indexOf("\r\n", from)) < 0) {
            if (m_buffer.size() - from > maxHeadBytes || !receive())
                return -1;
        }
        return lineEnd;
    }

    bool receiveUpTo(qint64 size)
    {
        while (m_buffer.size() < size) {
            if (!receive())
                return false;
        }
        return true;
    }

    bool receive()
    {
        if (!waitFor(m_descriptor, POLLIN, m_deadline))
            return fail(QStringLiteral("no answer within the time-out"));
        char chunk[16384];
        ssize_t n = 0;
        do {
            n = ::recv(m_descriptor, chunk, sizeof chunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            m_buffer.append(chunk, static_cast<int>(n));
            return true;
        }
        m_closed = true;
        return fail(n == 0 ? QStringLiteral("connection closed") : QString::fromLocal8Bit(std::strerror(errno)));
    }

    bool fail(const QString &text)
    {
        m_errorText = text;
        return false;
    }

    int m_descriptor;
    const QDeadlineTimer &m_deadline;
    QByteArray m_buffer;
    int m_position = 0;
    bool m_closed = false;
    QString m_errorText;
};

} // namespace

EtcdGateway::EtcdGateway(const QList<QUrl> &endpoints, ServerMetrics *metrics)
    : EtcdGateway(endpoints, metrics, NameResolver::systemLookup)
{
}

EtcdGateway::EtcdGateway(const QList<QUrl> &endpoints, ServerMetrics *metrics, NameResolver::Lookup lookup)
    : m_endpoints(endpoints), m_metrics(metrics), m_resolver(std::move(lookup))
{
}

EtcdGateway::~EtcdGateway()
{
    for (int descriptor : qAsConst(m_idle))
        ::close(descriptor);
}

QJsonObject EtcdGateway::prefixRange(const QByteArray &prefix, bool keysOnly)
{
    // The end of the range of keys that start with prefix.
    QByteArray end = prefix;
    end[end.size() - 1] = static_cast<char>(end.back() + 1);
    QJsonObject range{{QStringLiteral("key"), encode(prefix)}, {QStringLiteral("range_end"), encode(end)}};
    if (keysOnly)
        range.insert(QStringLiteral("keys_only"), true);
    return range;
}

QJsonArray EtcdGateway::keyValues(const QJsonObject &rangeResponse)
{
    return rangeResponse.value(QStringLiteral("kvs")).toArray();
}

qint64 EtcdGateway::number(const QJsonValue &value)
{
    return value.isString() ? value.toString().toLongLong() : static_cast<qint64>(value.toDouble());
}

EtcdReply EtcdGateway::call(const QByteArray &path, const QJsonObject &request, int budgetMs)
{
    const QDeadlineTimer deadline(qMax(1, budgetMs));
    const QByteArray body = QJsonDocument(request).toJson(QJsonDocument::Compact);
    const int first = m_preferred;
    QString lastError = QStringLiteral("time budget spent");
    KvFailure lastFailure = KvFailure::Unreachable;
    for (int i = 0; i < m_endpoints.size() && !deadline.hasExpired(); ++i) {
        const int endpoint = (first + i) % m_endpoints.size();
        const QUrl &url = m_endpoints.at(endpoint);
        const QByteArray message = "POST " + path + " HTTP/1.1\r\nHost: " + url.authority().toUtf8()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
        const QDeadlineTimer attemptDeadline(qMin<qint64>(attemptTimeoutMs, deadline.remainingTime()));
        QElapsedTimer timer;
        timer.start();
        Answer answer;
        QString errorText;
        const bool answered = attempt(endpoint, message, attemptDeadline, answer, errorText);
        if (m_metrics)
            m_metrics->observeEtcdRequest(timer.nsecsElapsed() / 1000, !answered || answer.status != 200);
        const QString origin = url.toString();
        if (!answered) {
            lastError = QStringLiteral("%1: %2").arg(origin, errorText);
            lastFailure = KvFailure::Unreachable;
            continue;
        }
        const QJsonObject json = QJsonDocument::fromJson(answer.body).object();
        if (answer.status == 200) {
            m_preferred = endpoint;
            return {true, json, QString(), KvFailure::None};
        }
        const QJsonValue error = json.value(QStringLiteral("error"));
        const QString reason = error.isString() ? error.toString() : json.value(QStringLiteral("message")).toString();
        lastError = QStringLiteral("%1: HTTP %2 %3").arg(origin).arg(answer.status).arg(reason);
        // A refusal of the request itself is the same on every member.
        if (answer.status >= 400 && answer.status < 500)
            return {false, json, lastError, KvFailure::Refused};
        lastFailure = reason.contains(QLatin1String("leader")) ? KvFailure::NoLeader : KvFailure::Unreachable;
    }
    return {false, {}, lastError, lastFailure};
}

// A kept connection the server has closed meanwhile fails before any answer
// byte: then the request goes once more on a new connection.
bool EtcdGateway::attempt(int endpoint, const QByteArray &request, const QDeadlineTimer &deadline, Answer &answer,
                          QString &errorText)
{
    for (int tries = 0; tries < 2; ++tries) {
        int descriptor = takeIdle(endpoint);
        const bool reused = descriptor >= 0;
        if (!reused && (descriptor = connectTo(endpoint, deadline, errorText)) < 0)
            return false;
        ResponseReader reader(descriptor, deadline);
        if (sendAll(descriptor, request, deadline, errorText)
            && reader.read(answer.status, answer.body, answer.reusable)) {
            if (answer.reusable)
                keepIdle(endpoint, descriptor);
            else
                ::close(descriptor);
            return true;
        }
        ::close(descriptor);
        if (errorText.isEmpty())
            errorText = reader.errorText();
        if (!reused || !reader.nothingReceived() || deadline.hasExpired())
            return false;
        errorText.clear();
    }
    return false;
}

// Names are looked up within the call's deadline: a name service that
// hangs cannot hold the keeper past the lease's deadline.
int EtcdGateway::connectTo(int endpoint, const QDeadlineTimer &deadline, QString &errorText)
{
    const QUrl &url = m_endpoints.at(endpoint);
    std::vector<SocketAddress> addresses;
    if (!m_resolver.resolve(url.host().toUtf8(), QByteArray::number(url.port(2379)), deadline, addresses, errorText))
        return -1;
    int descriptor = -1;
    for (auto address = addresses.cbegin(); address != addresses.cend() && descriptor < 0 && !deadline.hasExpired();
         ++address) {
        descriptor = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, address->protocol);
        if (descriptor < 0)
            continue;
        int error = 0;
        if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address->address), address->length) != 0) {
            error = errno;
            if (error == EINPROGRESS && waitFor(descriptor, POLLOUT, deadline)) {
                socklen_t size = sizeof error;
                ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size);
            } else if (error == EINPROGRESS) {
                error = ETIMEDOUT;
            }
        }
        if (error != 0) {
            errorText = QString::fromLocal8Bit(std::strerror(error));
            ::close(descriptor);
            descriptor = -1;
        }
    }
    if (descriptor >= 0) {
        const int on = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else if (errorText.isEmpty()) {
        errorText = QStringLiteral("cannot connect within the time-out");
    }
    return descriptor;
}

int EtcdGateway::takeIdle(int endpoint)
{
    const std::lock_guard<std::mutex> locker(m_idleMutex);
    const auto it = m_idle.find(endpoint);
    if (it == m_idle.end())
        return -1;
    const int descriptor = it.value();
    m_idle.erase(it);
    return descriptor;
}

void EtcdGateway::keepIdle(int endpoint, int descriptor)
{
    {
        const std::lock_guard<std::mutex> locker(m_idleMutex);
        if (m_idle.count(endpoint) < maxIdlePerEndpoint) {
            m_idle.insert(endpoint, descriptor);
            return;
        }
    }
    ::close(descriptor);
}

} // namespace LicenseServer
