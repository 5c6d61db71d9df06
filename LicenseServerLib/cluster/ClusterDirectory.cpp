#include "ClusterDirectory.h"

#include "EtcdGateway.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace LicenseServer {

ClusterDirectory::ClusterDirectory(EtcdGateway &gateway, const QByteArray &prefix, int callBudgetMs)
    : m_gateway(gateway), m_prefix(prefix), m_callBudgetMs(callBudgetMs)
{
}

ClusterDirectory::~ClusterDirectory() = default;

void ClusterDirectory::start()
{
    const auto refresh = [this] {
        ClusterView view = read();
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_view = std::move(view);
    };
    refresh();
    m_loop = std::make_unique<BackgroundLoop>(refreshIntervalMs, refresh);
}

ClusterView ClusterDirectory::view() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_view;
}

ClusterView ClusterDirectory::read()
{
    const QByteArray kvRange = QByteArrayLiteral("/v3/kv/range");
    const QByteArray seatsPrefix = m_prefix + "/seats/";
    ClusterView view;
    const EtcdReply nodes = m_gateway.call(kvRange, EtcdGateway::prefixRange(m_prefix + "/nodes/", false), m_callBudgetMs);
    const EtcdReply seats =
        nodes.ok ? m_gateway.call(kvRange, EtcdGateway::prefixRange(seatsPrefix, false), m_callBudgetMs) : nodes;
    view.reachable = nodes.ok && seats.ok;
    if (!view.reachable) {
        view.errorText = seats.errorText;
        return view;
    }
    for (const QJsonValue &kv : EtcdGateway::keyValues(nodes.body)) {
        const QJsonObject record =
            QJsonDocument::fromJson(EtcdGateway::decode(kv.toObject().value(QStringLiteral("value")))).object();
        view.members.append({record.value(QStringLiteral("node")).toString(),
                             record.value(QStringLiteral("address")).toString(),
                             record.value(QStringLiteral("version")).toString(),
                             record.value(QStringLiteral("started")).toString(),
                             record.value(QStringLiteral("licensesDigest")).toString()});
    }
    for (const QJsonValue &kv : EtcdGateway::keyValues(seats.body)) {
        const QByteArray rest = EtcdGateway::decode(kv.toObject().value(QStringLiteral("key"))).mid(seatsPrefix.size());
        const int slash = rest.indexOf('/');
        if (slash <= 0)
            continue;
        const QString license = QUrl::fromPercentEncoding(rest.left(slash));
        ++view.seatsInUse[license];
        const QJsonObject seat =
            QJsonDocument::fromJson(EtcdGateway::decode(kv.toObject().value(QStringLiteral("value")))).object();
        const auto text = [&seat](const char *key) { return seat.value(QLatin1String(key)).toString(); };
        view.holders.append(
            {license, text("node"), text("client"), text("user"), text("host"), text("since"), text("leaseId")});
    }
    return view;
}

} // namespace LicenseServer
