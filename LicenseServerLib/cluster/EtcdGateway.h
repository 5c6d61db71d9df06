#pragma once

#include "cluster/KeyValueStore.h"
#include "cluster/NameResolver.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class QDeadlineTimer;

namespace LicenseServer {

class ServerMetrics;
class TlsContext;

// Tries each address in turn until one connects within the deadline; the
// connected descriptor (non-blocking, TCP_NODELAY), or -1 with errorText.
int connectToAny(const std::vector<SocketAddress> &addresses, const QDeadlineTimer &deadline, QString &errorText);

// An etcd answer: the JSON body of a 200, or why there is none.
struct EtcdReply {
    bool ok = false;
    QJsonObject body;
    QString errorText;
    KvFailure failure = KvFailure::None;
    // With the store's revision from the answer's header.
    KvStatus status() const;
};

// etcd's v3 JSON gateway over HTTP/1.1, callable from any thread: each call
// blocks its caller until the answer or the time budget. Connections are
// kept open between calls in a shared pool, with TCP_NODELAY and each request
// in one write, so a request costs one round trip. A member that cannot be
// reached or has no answer (no leader, time-out) is left for the next
// endpoint in turn; an endpoint that answered is asked first next time.
// With a TLS context, every endpoint is spoken to over TLS (https).
class EtcdGateway {
public:
    // One attempt on one endpoint waits at most this long.
    static constexpr int attemptTimeoutMs = 1000;
    // Idle connections kept per endpoint.
    static constexpr int maxIdlePerEndpoint = 16;

    // Each attempt is counted in metrics, when given.
    EtcdGateway(const QList<QUrl> &endpoints, ServerMetrics *metrics, const TlsContext *tls = nullptr);
    EtcdGateway(const QList<QUrl> &endpoints, ServerMetrics *metrics, NameResolver::Lookup lookup,
                const TlsContext *tls = nullptr);
    ~EtcdGateway();
    EtcdGateway(const EtcdGateway &) = delete;
    EtcdGateway &operator=(const EtcdGateway &) = delete;

    // path is a gateway path such as "/v3/kv/range". Tries each endpoint at
    // most once, and gives up when budgetMs has passed.
    EtcdReply call(const QByteArray &path, const QJsonObject &request, int budgetMs);
    // A request whose answer streams (a watch), asked of the first member
    // that takes it: each of the answer's JSON messages goes to onMessage
    // until it returns false (then the reply is ok, with that message), the
    // answer ends or breaks, or stop. The member is asked to end the stream
    // when it loses its leader, so that a cut-off member cannot keep it quiet.
    EtcdReply stream(const QByteArray &path, const QJsonObject &request,
                     const std::function<bool(const QJsonObject &message)> &onMessage, WatchStop &stop);

    // etcd's JSON carries keys and values in base64 and 64-bit numbers as text.
    static QString encode(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }
    static QByteArray decode(const QJsonValue &value) { return QByteArray::fromBase64(value.toString().toLatin1()); }
    static qint64 number(const QJsonValue &value);
    // A range request for every key that starts with prefix (keys only, or
    // with their values), and the key-value pairs of its answer.
    static QJsonObject prefixRange(const QByteArray &prefix, bool keysOnly);
    static QJsonArray keyValues(const QJsonObject &rangeResponse);

private:
    struct Answer {
        int status = 0;
        QByteArray body;
        bool reusable = false;
    };
    // An open connection to one member, kept between calls with its TLS
    // session when there is one.
    struct Link;
    // One request on one endpoint; false with errorText when no answer came.
    bool attempt(int endpoint, const QByteArray &request, const QDeadlineTimer &deadline, Answer &answer,
                 QString &errorText);
    QByteArray requestMessage(int endpoint, const QByteArray &path, const QByteArray &body,
                              const QByteArray &extraHeaders = QByteArray()) const;
    // Follows one streamed answer; false when it did not begin (no 200).
    bool follow(Link &link, const QByteArray &message, const std::function<bool(const QJsonObject &)> &onMessage,
                EtcdReply &ended);
    std::unique_ptr<Link> open(int endpoint, const QDeadlineTimer &deadline, QString &errorText);
    int connectTo(int endpoint, const QDeadlineTimer &deadline, QString &errorText);
    std::unique_ptr<Link> takeIdle(int endpoint);
    void keepIdle(int endpoint, std::unique_ptr<Link> link);

    const QList<QUrl> m_endpoints;
    ServerMetrics *const m_metrics;
    const TlsContext *const m_tls;
    NameResolver m_resolver;
    std::atomic<int> m_preferred{0};
    std::mutex m_idleMutex;
    std::multimap<int, std::unique_ptr<Link>> m_idle; // by endpoint index
};

} // namespace LicenseServer
