#include "EtcdGateway.h"

#include "ServerMetrics.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <future>

namespace LicenseServer {

struct EtcdGateway::PendingCall {
    QByteArray path;
    QByteArray body;
    QDeadlineTimer deadline;
    int attempts = 0;
    QString lastError;
    bool answered = false;
    std::promise<EtcdReply> promise;

    void answer(EtcdReply reply)
    {
        if (answered)
            return;
        answered = true;
        promise.set_value(std::move(reply));
    }
};

EtcdGateway::EtcdGateway(const QList<QUrl> &endpoints) : m_endpoints(endpoints)
{
    m_thread.setObjectName(QStringLiteral("etcd gateway"));
    m_thread.start();
    moveToThread(&m_thread);
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_network = new QNetworkAccessManager();
            // etcd is reached directly, whatever proxy the environment names.
            m_network->setProxy(QNetworkProxy::NoProxy);
        },
        Qt::BlockingQueuedConnection);
}

EtcdGateway::~EtcdGateway()
{
    // Replies still running end with the manager, each answering its caller.
    QMetaObject::invokeMethod(
        this,
        [this] {
            delete m_network;
            m_network = nullptr;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

qint64 EtcdGateway::number(const QJsonValue &value)
{
    return value.isString() ? value.toString().toLongLong() : static_cast<qint64>(value.toDouble());
}

EtcdReply EtcdGateway::call(const QByteArray &path, const QJsonObject &request, int budgetMs)
{
    auto call = std::make_shared<PendingCall>();
    call->path = path;
    call->body = QJsonDocument(request).toJson(QJsonDocument::Compact);
    call->deadline = QDeadlineTimer(qMax(1, budgetMs));
    std::future<EtcdReply> answer = call->promise.get_future();
    QMetaObject::invokeMethod(this, [this, call] { startAttempt(call); }, Qt::QueuedConnection);
    // The gateway answers by the deadline; the extra wait only guards against a stalled thread.
    if (answer.wait_for(std::chrono::milliseconds(budgetMs + 1000)) != std::future_status::ready)
        return {false, {}, QStringLiteral("no answer from the etcd gateway thread")};
    return answer.get();
}

void EtcdGateway::startAttempt(std::shared_ptr<PendingCall> call)
{
    if (!m_network || call->attempts >= m_endpoints.size() || call->deadline.hasExpired()) {
        const QString reason = call->lastError.isEmpty() ? QStringLiteral("time budget spent") : call->lastError;
        call->answer({false, {}, reason});
        return;
    }
    const int index = (m_preferred + call->attempts) % m_endpoints.size();
    ++call->attempts;
    QUrl url = m_endpoints.at(index);
    url.setPath(QString::fromLatin1(call->path));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Keeping the node's lease goes before seat requests waiting for a connection.
    if (call->path.startsWith("/v3/lease/"))
        request.setPriority(QNetworkRequest::HighPriority);
    request.setTransferTimeout(static_cast<int>(qMin<qint64>(attemptTimeoutMs, qMax<qint64>(1, call->deadline.remainingTime()))));
    auto *timer = new QElapsedTimer;
    timer->start();
    QNetworkReply *reply = m_network->post(request, call->body);
    connect(reply, &QNetworkReply::finished, this, [this, call, reply, timer, index] {
        ServerMetrics::instance().observeEtcdRequest(timer->nsecsElapsed() / 1000, reply->error() != QNetworkReply::NoError);
        delete timer;
        if (reply->error() == QNetworkReply::NoError)
            m_preferred = index;
        finishAttempt(call, reply);
        reply->deleteLater();
    });
}

void EtcdGateway::finishAttempt(const std::shared_ptr<PendingCall> &call, QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
    const QString endpoint = reply->url().adjusted(QUrl::RemovePath).toString();
    if (status == 200) {
        call->answer({true, body, QString()});
        return;
    }
    const QString etcdError = body.value(QStringLiteral("error")).toString();
    const QString reason = etcdError.isEmpty() ? reply->errorString() : etcdError;
    call->lastError = QStringLiteral("%1: %2").arg(endpoint, reason);
    // A refusal of the request itself is the same on every member.
    if (status >= 400 && status < 500) {
        call->answer({false, body, call->lastError});
        return;
    }
    startAttempt(call);
}

} // namespace LicenseServer
