#include "cluster/RemovalMailbox.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>

#include <chrono>

namespace LicenseServer {

namespace {

constexpr int callBudgetMs = 2000;

} // namespace
RemovalMailbox::RemovalMailbox(KeyValueStore &store, const ClusterSettings &settings, std::function<qint64()> leaseId,
                               Handler handler)
    : m_store(store), m_prefix(settings.prefix.toUtf8()), m_ownBox(boxOf(settings.nodeName)),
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
    const KvStatus put = m_store.put({key, QJsonDocument(request).toJson(QJsonDocument::Compact), lease}, callBudgetMs);
    errorText = put.errorText;
    return put.ok();
}

// Each request is handled once: deleted as soon as it is handed over. A node
// without its lease handles none; the requests wait, or expire with their
// asker's lease.
void RemovalMailbox::collect()
{
    if (m_leaseId() == 0)
        return;
    QList<KeyValue> requests;
    qint64 revision = 0;
    if (!m_store.range(m_ownBox, false, requests, revision, callBudgetMs).ok())
        return;
    for (const KeyValue &kv : qAsConst(requests)) {
        bool deleted = false;
        if (m_store.deleteKey(kv.key, deleted, callBudgetMs).ok() && deleted)
            m_handler(QJsonDocument::fromJson(kv.value).object());
    }
}

} // namespace LicenseServer
