#include "RemovalMailbox.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>

#include <chrono>

namespace LicenseServer {

namespace {

const QByteArray kvRange = QByteArrayLiteral("/v3/kv/range");
const QByteArray kvPut = QByteArrayLiteral("/v3/kv/put");
const QByteArray kvDeleteRange = QByteArrayLiteral("/v3/kv/deleterange");
constexpr int callBudgetMs = 2000;

} // namespace

RemovalMailbox::RemovalMailbox(const ClusterSettings &settings, ServerMetrics *metrics, std::function<qint64()> leaseId,
                               Handler handler)
    : m_gateway(settings.endpoints, metrics), m_prefix(settings.prefix.toUtf8()), m_ownBox(boxOf(settings.nodeName)),
      m_leaseId(std::move(leaseId)), m_handler(std::move(handler)), m_loop(pollIntervalMs, [this] { collect(); })
{
}

// Encoded, so that a node name cannot reach into another node's box.
QByteArray RemovalMailbox::boxOf(const QString &node) const
{
    return m_prefix + "/removals/" + QUrl::toPercentEncoding(node) + '/';
}

bool RemovalMailbox::send(const QString &node, const QJsonObject &request, QString &errorText)
{
    const qint64 lease = m_leaseId();
    if (lease == 0) {
        errorText = QStringLiteral("this node holds no cluster lease");
        return false;
    }
    const QByteArray key = boxOf(node) + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const EtcdReply reply = m_gateway.call(
        kvPut,
        {{QStringLiteral("key"), EtcdGateway::encode(key)},
         {QStringLiteral("value"), EtcdGateway::encode(QJsonDocument(request).toJson(QJsonDocument::Compact))},
         {QStringLiteral("lease"), QString::number(lease)}},
        callBudgetMs);
    errorText = reply.errorText;
    return reply.ok;
}

// Each request is handled once: deleted as soon as it is handed over. A node
// without its lease handles none; the requests wait, or expire with their
// asker's lease.
void RemovalMailbox::collect()
{
    if (m_leaseId() == 0)
        return;
    const EtcdReply box = m_gateway.call(kvRange, EtcdGateway::prefixRange(m_ownBox, false), callBudgetMs);
    if (!box.ok)
        return;
    for (const QJsonValue &kv : EtcdGateway::keyValues(box.body)) {
        const QJsonValue key = kv.toObject().value(QStringLiteral("key"));
        const EtcdReply deleted = m_gateway.call(kvDeleteRange, {{QStringLiteral("key"), key.toString()}}, callBudgetMs);
        if (!deleted.ok || EtcdGateway::number(deleted.body.value(QStringLiteral("deleted"))) != 1)
            continue;
        m_handler(QJsonDocument::fromJson(EtcdGateway::decode(kv.toObject().value(QStringLiteral("value")))).object());
    }
}

} // namespace LicenseServer
