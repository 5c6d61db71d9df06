/*
 * Turns node and seat records into the compact JSON kept in etcd and back. A seat's value starts
 * as a held record; lending rewrites the same object with an end and a certificate, and those two
 * fields are what tells a lent seat from a held one. Unreadable JSON raises no error: it is taken
 * as an empty object, whose fields read as empty strings.
 */
#include "cluster/ClusterRecords.h"

#include "base/Logging.h"
#include "seats/SeatPool.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace LicenseServer {

namespace {

// Sixteen random bytes as 32 hex digits, so that two records that agree in all else still differ
// as values.
QString randomClaimId()
{
    quint64 id[2];
    QRandomGenerator::system()->fillRange(id);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(id), sizeof id).toHex());
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

QByteArray nodeRecordValue(const NodeRecord &node, const NodeDigests &digests)
{
    // The prefix and the endpoints of the NodeRecord are not published.
    return compact({{QStringLiteral("node"), node.name},
                    {QStringLiteral("address"), node.address},
                    {QStringLiteral("version"), node.version},
                    {QStringLiteral("started"), node.started},
                    {QStringLiteral("licensesDigest"), digests.licenses},
                    {QStringLiteral("policyDigest"), digests.policy}});
}

ClusterMember parseNodeRecord(const QByteArray &value)
{
    const QJsonObject record = QJsonDocument::fromJson(value).object();
    const auto text = [&record](const char *key) { return record.value(QLatin1String(key)).toString(); };
    // The order here must be that of ClusterMember's fields; as these are all texts, a swap would
    // compile unnoticed.
    return {text("node"), text("address"), text("version"), text("started"), text("licensesDigest"), text("policyDigest")};
}

QByteArray seatRecordValue(const QString &node, qint64 lease, const SeatRequest &request)
{
    // The lease is written as hex text, 255 as "ff", because a JSON number is a double and cannot
    // hold every 64-bit id exactly.
    return compact({{QStringLiteral("node"), node},
                    {QStringLiteral("lease"), QString::number(lease, 16)},
                    {QStringLiteral("claim"), randomClaimId()},
                    {QStringLiteral("client"), request.holder.address},
                    {QStringLiteral("product"), clipped(request.product)},
                    {QStringLiteral("version"), clipped(request.version)},
                    {QStringLiteral("user"), request.holder.user},
                    {QStringLiteral("host"), request.holder.host},
                    {QStringLiteral("leaseId"), request.holder.leaseId},
                    {QStringLiteral("since"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
}

ClusterHolder parseSeatRecord(const QString &license, const QByteArray &value)
{
    const QJsonObject seat = QJsonDocument::fromJson(value).object();
    const auto text = [&seat](const char *key) { return seat.value(QLatin1String(key)).toString(); };
    // borrowedUntil is empty for a seat that is held but not lent.
    return {license, text("node"), text("client"), text("user"), text("host"), text("since"), text("leaseId"),
            text("borrowedUntil")};
}

QByteArray lentSeatRecordValue(const QByteArray &heldValue, const QDateTime &ends, const QString &certificate)
{
    // The other fields, the claim id among them, stay as they were; insert() replaces the lease.
    QJsonObject seat = QJsonDocument::fromJson(heldValue).object();
    seat.insert(QStringLiteral("lease"), QStringLiteral("0"));
    // Written in UTC, so that a node in another time zone reads back the same moment.
    seat.insert(QStringLiteral("borrowedUntil"), ends.toUTC().toString(Qt::ISODate));
    seat.insert(QStringLiteral("certificate"), certificate);
    return compact(seat);
}

bool readLentSeatRecord(const QByteArray &value, QString &certificate, QDateTime &ends)
{
    const QJsonObject seat = QJsonDocument::fromJson(value).object();
    certificate = seat.value(QLatin1String("certificate")).toString();
    ends = QDateTime::fromString(seat.value(QLatin1String("borrowedUntil")).toString(), Qt::ISODate);
    // Both outputs are written even when this returns false. A held seat has neither field, which
    // keeps ClusterLending::sweep() from deleting it.
    return !certificate.isEmpty() && ends.isValid();
}

} // namespace LicenseServer
