/*
 * Sends JSON requests to etcd's HTTP gateway over plain or TLS connections, going from one member
 * to the next until one gives a usable answer. call handles single requests: attempt takes an idle
 * connection or opens one, and puts it back when the answer allows. stream handles long-lived
 * answers on a connection of its own, which follow cuts into messages for a callback. Both start
 * at m_preferred, the member that last answered a call with 200, and work under deadlines that
 * also cover name lookup, connecting and the handshake. The pool of idle connections is shared
 * under m_idleMutex.
 */
#include "cluster/EtcdGateway.h"

#include "http/HttpConnection.h"
#include "http/SocketStream.h"
#include "http/TlsStream.h"
#include "monitoring/ServerMetrics.h"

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

// remainingTime returns -1 for a timer that never expires; the clamp keeps a negative number out
// of the time-outs built from this.
int remainingMs(const QDeadlineTimer &deadline)
{
    return static_cast<int>(qMax<qint64>(0, deadline.remainingTime()));
}

// A kept connection serves the next request unless the answer ran up to
// the close or said it closes.
bool keepsConnection(const HttpResponse &response)
{
    const bool delimited = !headerValue(response.headers, QStringLiteral("Content-Length")).isNull()
        || headerValue(response.headers, QStringLiteral("Transfer-Encoding")).contains(QLatin1String("chunked"));
    // HTTP/1.1 connections stay open by default, so a missing Connection header counts as kept.
    return delimited && headerValue(response.headers, QStringLiteral("Connection")).compare(QLatin1String("close"),
                                                                                              Qt::CaseInsensitive) != 0;
}

} // namespace

// Owns one connection's descriptor and closes it, so dropping the unique_ptr is enough to end a
// connection.
struct EtcdGateway::Link {
    explicit Link(int descriptor) : descriptor(descriptor), socket(descriptor) {}
    ~Link() { ::close(descriptor); }
    ByteStream &stream() { return tls ? static_cast<ByteStream &>(*tls) : socket; }

    const int descriptor;
    SocketStream socket;
    // Null for plain HTTP. Declared after socket, so it is destroyed before the stream it runs
    // over.
    std::unique_ptr<TlsStream> tls;
};

// A reply without a header, such as one from a call no member answered, gives revision 0.
KvStatus EtcdReply::status() const
{
    return {failure, errorText,
            EtcdGateway::number(body.value(QStringLiteral("header")).toObject().value(QStringLiteral("revision")))};
}

EtcdGateway::EtcdGateway(const QList<QUrl> &endpoints, ServerMetrics *metrics, const TlsContext *tls)
    : EtcdGateway(endpoints, metrics, NameResolver::systemLookup, tls)
{
}

// The TLS context is kept by pointer and must outlive the gateway. When it is given, every
// connection is encrypted, whatever scheme its URL has.
EtcdGateway::EtcdGateway(const QList<QUrl> &endpoints, ServerMetrics *metrics, NameResolver::Lookup lookup,
                         const TlsContext *tls)
    : m_endpoints(endpoints), m_metrics(metrics), m_tls(tls), m_resolver(std::move(lookup))
{
}

// Defined here because destroying the pooled links needs the complete Link type.
EtcdGateway::~EtcdGateway() = default;

QJsonObject EtcdGateway::prefixRange(const QByteArray &prefix, bool keysOnly)
{
    // The end of the range of keys that start with prefix.
    QByteArray end = prefix;
    // Raising the last byte gives the first key after all those with the prefix: "/nodes/" ends at
    // "/nodes0", as '0' follows '/'. The prefix must therefore not be empty or end in byte 0xff.
    end[end.size() - 1] = static_cast<char>(end.back() + 1);
    QJsonObject range{{QStringLiteral("key"), encode(prefix)}, {QStringLiteral("range_end"), encode(end)}};
    if (keysOnly)
        range.insert(QStringLiteral("keys_only"), true);
    return range;
}

// etcd leaves out empty fields, so a range without matches has no kvs and gives an empty array
// here.
QJsonArray EtcdGateway::keyValues(const QJsonObject &rangeResponse)
{
    return rangeResponse.value(QStringLiteral("kvs")).toArray();
}

// The gateway writes 64-bit integers as JSON strings, since a double loses precision above 2^53. A
// missing field gives 0.
qint64 EtcdGateway::number(const QJsonValue &value)
{
    return value.isString() ? value.toString().toLongLong() : static_cast<qint64>(value.toDouble());
}

EtcdReply EtcdGateway::call(const QByteArray &path, const QJsonObject &request, int budgetMs)
{
    // At least 1 ms, because a QDeadlineTimer made with -1 would never expire.
    const QDeadlineTimer deadline(qMax(1, budgetMs));
    const QByteArray body = QJsonDocument(request).toJson(QJsonDocument::Compact);
    const int first = m_preferred;
    QString lastError = QStringLiteral("time budget spent");
    KvFailure lastFailure = KvFailure::Unreachable;
    for (int i = 0; i < m_endpoints.size() && !deadline.hasExpired(); ++i) {
        // With three members and 2 preferred, the order is 2, 0, 1. The start is read once, so a
        // change of m_preferred by another call cannot make this loop skip a member.
        const int endpoint = (first + i) % m_endpoints.size();
        const QUrl &url = m_endpoints.at(endpoint);
        const QByteArray message = requestMessage(endpoint, path, body);
        // The cap on one attempt leaves a hanging member unable to use up a longer budget that the
        // next member could still use.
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
        // The reason is taken from error when that is a string, and otherwise from message. A body
        // that is not JSON leaves it empty.
        const QJsonValue error = json.value(QStringLiteral("error"));
        const QString reason = error.isString() ? error.toString() : json.value(QStringLiteral("message")).toString();
        lastError = QStringLiteral("%1: HTTP %2 %3").arg(origin).arg(answer.status).arg(reason);
        // A refusal of the request itself is the same on every member.
        if (answer.status >= 400 && answer.status < 500)
            return {false, json, lastError, KvFailure::Refused};
        // A member without a leader, as in "etcdserver: no leader", is told apart by its text. The
        // loop still goes on, and the last member's failure is the one returned.
        lastFailure = reason.contains(QLatin1String("leader")) ? KvFailure::NoLeader : KvFailure::Unreachable;
    }
    return {false, {}, lastError, lastFailure};
}

QByteArray EtcdGateway::requestMessage(int endpoint, const QByteArray &path, const QByteArray &body,
                                       const QByteArray &extraHeaders) const
{
    // Each line in extraHeaders must bring its own CRLF, as the Content-Length header follows it
    // directly.
    return "POST " + path + " HTTP/1.1\r\nHost: " + m_endpoints.at(endpoint).authority().toUtf8()
        + "\r\nContent-Type: application/json\r\n" + extraHeaders + "Content-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Blocks until onMessage returns false, which is the one ending with ok set, or until the stream
// breaks, the stop is requested or no member is left. Opening a connection cannot be interrupted,
// but is limited by attemptTimeoutMs.
EtcdReply EtcdGateway::stream(const QByteArray &path, const QJsonObject &request,
                              const std::function<bool(const QJsonObject &)> &onMessage, WatchStop &stop)
{
    const QByteArray body = QJsonDocument(request).toJson(QJsonDocument::Compact);
    // grpc metadata, as etcd's own client asks it.
    static const QByteArray requireLeader = QByteArrayLiteral("Grpc-Metadata-hasleader: true\r\n");
    const int first = m_preferred;
    EtcdReply ended{false, {}, QStringLiteral("no member to ask"), KvFailure::Unreachable};
    for (int i = 0; i < m_endpoints.size() && !stop.stopped(); ++i) {
        const int endpoint = (first + i) % m_endpoints.size();
        const QString origin = m_endpoints.at(endpoint).toString();
        QString errorText;
        std::unique_ptr<Link> link = open(endpoint, QDeadlineTimer(attemptTimeoutMs), errorText);
        if (!link) {
            ended.errorText = QStringLiteral("%1: %2").arg(origin, errorText);
            continue;
        }
        if (!stop.setInterrupt([&link] { link->socket.interrupt(); }))
            break;
        const bool began = follow(*link, requestMessage(endpoint, path, body, requireLeader), onMessage, ended);
        // The interrupt refers to the local link, so it must be withdrawn before the link is
        // destroyed at the end of this round.
        stop.setInterrupt({});
        if (!ended.ok)
            ended.errorText = QStringLiteral("%1: %2").arg(origin, ended.errorText);
        // Once a stream has begun, messages may have reached the caller, so it is for the caller
        // to decide where to resume, not for another member to start over.
        if (began)
            return ended;
    }
    return ended;
}

// Returns whether the stream began, meaning a 200 head arrived; how it finished is in ended. False
// lets stream go on to the next member.
bool EtcdGateway::follow(Link &link, const QByteArray &message,
                         const std::function<bool(const QJsonObject &)> &onMessage, EtcdReply &ended)
{
    HttpConnection connection(link.stream(), attemptTimeoutMs);
    HttpResponse head;
    ReadError error;
    QString errorText;
    ended = {false, {}, QString(), KvFailure::Unreachable};
    if (!connection.writeRequest(message, errorText) || !connection.readResponseHead(head, error, attemptTimeoutMs)) {
        ended.errorText = errorText.isEmpty() ? error.text : errorText;
        return false;
    }
    if (head.statusCode != 200) {
        ended.errorText = QStringLiteral("HTTP %1").arg(head.statusCode);
        return false;
    }
    // One JSON message per line, however the chunks cut them.
    QByteArray pending;
    // pending holds the bytes not yet handed on, across chunks.
    QByteArray chunk;
    while (connection.readChunk(chunk, error, 0, maxBodyBytes)) {
        if (chunk.isEmpty()) {
            ended.errorText = QStringLiteral("the stream ended");
            return true;
        }
        pending += chunk;
        // Bounds the memory that a line without an end could take.
        if (pending.size() > maxBodyBytes) {
            ended.errorText = QStringLiteral("a message bigger than %1 bytes").arg(maxBodyBytes);
            return true;
        }
        // A chunk may hold several lines or part of one: after {"a":1}, a newline and {"b", the
        // first message is delivered and {"b" waits for the next chunk to complete it.
        for (int end; (end = pending.indexOf('\n')) >= 0;) {
            const QJsonObject json = QJsonDocument::fromJson(pending.left(end)).object();
            pending.remove(0, end + 1);
            if (!onMessage(json)) {
                ended = {true, json, QString(), KvFailure::None};
                return true;
            }
        }
    }
    ended.errorText = error.text;
    return true;
}

// A kept connection the server has closed meanwhile fails before any answer
// byte: then the request goes once more on a new connection.
bool EtcdGateway::attempt(int endpoint, const QByteArray &request, const QDeadlineTimer &deadline, Answer &answer,
                          QString &errorText)
{
    for (int tries = 0; tries < 2; ++tries) {
        // The link is out of the pool while in use, so no other thread can write to it. Unless it
        // is put back below, it closes when it goes out of scope.
        std::unique_ptr<Link> link = takeIdle(endpoint);
        const bool reused = link != nullptr;
        if (!reused && !(link = open(endpoint, deadline, errorText)))
            return false;
        HttpConnection connection(link->stream(), remainingMs(deadline));
        HttpResponse response;
        ReadError error;
        if (connection.writeRequest(request, errorText)
            && connection.readResponse(response, error, qMax(1, remainingMs(deadline)), maxBodyBytes)) {
            // Bytes beyond the answer would be taken for the next one.
            answer = {response.statusCode, response.body,
                      keepsConnection(response) && link->stream().device().bytesAvailable() == 0};
            if (answer.reusable)
                keepIdle(endpoint, std::move(link));
            return true;
        }
        if (errorText.isEmpty())
            errorText = error.text;
        // A new connection's failure is final. So is one after answer bytes came in, since the
        // member had then begun to handle the request and sending it again could carry it out
        // twice.
        if (!reused || connection.bytesReceived() > 0 || deadline.hasExpired())
            return false;
        // Emptied so that the next try's own error is reported, as the text is filled in above
        // only when empty.
        errorText.clear();
    }
    return false;
}

// Tries each address in turn until one connects within the deadline; the
// connected descriptor (non-blocking, TCP_NODELAY), or -1 with errorText.
int connectToAny(const std::vector<SocketAddress> &addresses, const QDeadlineTimer &deadline, QString &errorText)
{
    int descriptor = -1;
    for (auto address = addresses.cbegin(); address != addresses.cend() && descriptor < 0 && !deadline.hasExpired();
         ++address) {
        // Non-blocking, so connect returns at once with EINPROGRESS and the wait for it is held to
        // the deadline.
        descriptor = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, address->protocol);
        if (descriptor < 0)
            continue;
        int error = 0;
        if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address->address), address->length) != 0) {
            error = errno;
            if (error == EINPROGRESS && pollFor(descriptor, POLLOUT, remainingMs(deadline))) {
                // Writable means the connect has finished, not that it succeeded; SO_ERROR gives
                // its result, 0 when connected.
                socklen_t size = sizeof error;
                ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size);
            } else if (error == EINPROGRESS) {
                error = ETIMEDOUT;
            }
        }
        if (error != 0) {
            errorText = QString::fromLocal8Bit(std::strerror(error));
            ::close(descriptor);
            // Back to -1, which keeps the loop going to the next address.
            descriptor = -1;
        }
    }
    if (descriptor >= 0) {
        // Sends small requests at once instead of letting Nagle's algorithm hold them back.
        const int on = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else if (errorText.isEmpty()) {
        // Reached with no other text when the list was empty, no socket could be made or the
        // deadline had already passed.
        errorText = QStringLiteral("cannot connect within the time-out");
    }
    return descriptor;
}

// A new connection, through its TLS handshake when the endpoints speak TLS.
std::unique_ptr<EtcdGateway::Link> EtcdGateway::open(int endpoint, const QDeadlineTimer &deadline, QString &errorText)
{
    const int descriptor = connectTo(endpoint, deadline, errorText);
    if (descriptor < 0)
        return nullptr;
    // The link takes over the descriptor first, so each early return below closes it.
    auto link = std::make_unique<Link>(descriptor);
    if (!link->socket.isValid()) {
        errorText = link->socket.errorText();
        return nullptr;
    }
    if (m_tls) {
        link->tls = std::make_unique<TlsStream>(link->socket, *m_tls, m_endpoints.at(endpoint).host());
        // The handshake takes an end time on the socket's own clock, so the time left is added to
        // that clock's now.
        if (!link->tls->handshake(link->socket.nowMs() + remainingMs(deadline))) {
            errorText = link->tls->errorText();
            return nullptr;
        }
    }
    return link;
}

// Names are looked up within the call's deadline: a name service that
// hangs cannot hold the keeper past the lease's deadline.
int EtcdGateway::connectTo(int endpoint, const QDeadlineTimer &deadline, QString &errorText)
{
    const QUrl &url = m_endpoints.at(endpoint);
    std::vector<SocketAddress> addresses;
    // 2379 is etcd's standard client port, used when the URL names none.
    if (!m_resolver.resolve(url.host().toUtf8(), QByteArray::number(url.port(2379)), deadline, addresses, errorText))
        return -1;
    return connectToAny(addresses, deadline, errorText);
}

std::unique_ptr<EtcdGateway::Link> EtcdGateway::takeIdle(int endpoint)
{
    const std::lock_guard<std::mutex> locker(m_idleMutex);
    const auto it = m_idle.find(endpoint);
    if (it == m_idle.end())
        return nullptr;
    std::unique_ptr<Link> link = std::move(it->second);
    // Erased under the same lock as the lookup, so two callers cannot get the same connection.
    m_idle.erase(it);
    return link;
}

// Beyond the limit the connection closes as the link goes.
void EtcdGateway::keepIdle(int endpoint, std::unique_ptr<Link> link)
{
    const std::lock_guard<std::mutex> locker(m_idleMutex);
    if (m_idle.count(endpoint) < maxIdlePerEndpoint)
        m_idle.emplace(endpoint, std::move(link));
}

} // namespace LicenseServer
