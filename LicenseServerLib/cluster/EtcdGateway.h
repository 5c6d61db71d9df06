#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace LicenseServer {

// An etcd answer: the JSON body of a 200, or why there is none.
struct EtcdReply {
    bool ok = false;
    QJsonObject body;
    QString errorText;
};

// etcd's v3 JSON gateway over HTTP/1.1, callable from any thread except its
// own: each call blocks its caller until the answer or the time budget. The
// requests run on a thread of the gateway's own with Qt's network access
// manager, which keeps connections open between calls. A member that cannot
// be reached or has no answer (no leader, time-out) is left for the next
// endpoint in turn; an endpoint that answered is asked first next time.
class EtcdGateway : public QObject {
    Q_OBJECT
public:
    // One attempt on one endpoint waits at most this long.
    static constexpr int attemptTimeoutMs = 1000;

    explicit EtcdGateway(const QList<QUrl> &endpoints);
    ~EtcdGateway() override;

    // path is a gateway path such as "/v3/kv/range". Tries each endpoint at
    // most once, and gives up when budgetMs has passed.
    EtcdReply call(const QByteArray &path, const QJsonObject &request, int budgetMs);

    QList<QUrl> endpoints() const { return m_endpoints; }

    // etcd's JSON carries keys and values in base64 and 64-bit numbers as text.
    static QString encode(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }
    static QByteArray decode(const QJsonValue &value) { return QByteArray::fromBase64(value.toString().toLatin1()); }
    static qint64 number(const QJsonValue &value);

private:
    struct PendingCall;
    void startAttempt(std::shared_ptr<PendingCall> call);
    void finishAttempt(const std::shared_ptr<PendingCall> &call, QNetworkReply *reply);

    const QList<QUrl> m_endpoints;
    QThread m_thread;
    QNetworkAccessManager *m_network = nullptr; // lives on m_thread
    int m_preferred = 0;                        // touched on m_thread only
};

} // namespace LicenseServer
