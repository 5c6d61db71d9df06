#pragma once

#include "cluster/ClusterDirectory.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace LicenseServer {

struct SeatRequest;

// How a node publishes itself: <prefix>/nodes/<name>, on its lease.
struct NodeRecord {
    QByteArray prefix;
    QString name;
    QString address;
    QString version;
    QString started;
    QString endpoints; // where etcd is reached, for the log
};

// The records nodes keep in etcd, as JSON values: written and read here only.
// What a node tells of the files it serves from: its license files and its
// seat policy (empty without one), each as a digest.
struct NodeDigests {
    QString licenses;
    QString policy;
};

QByteArray nodeRecordValue(const NodeRecord &node, const NodeDigests &digests);
ClusterMember parseNodeRecord(const QByteArray &value);

// A seat's record names the node, its lease and a random claim id, so that
// only the very attempt that wrote it can find it in a key and take the
// seat for its own, and tells who holds the seat.
// Where the seats' keys live: <prefix>/seats/<license id>/<slot>.
inline QByteArray seatsPrefix(const QByteArray &clusterPrefix)
{
    return clusterPrefix + "/seats/";
}
QByteArray seatRecordValue(const QString &node, qint64 lease, const SeatRequest &request);
ClusterHolder parseSeatRecord(const QString &license, const QByteArray &value);
// The record of a held seat (heldValue) lent until ends under certificate:
// it hangs on no lease, so that it outlives every node, and carries its
// certificate, so that any node can take it back on a return.
QByteArray lentSeatRecordValue(const QByteArray &heldValue, const QDateTime &ends, const QString &certificate);
// A lent seat record's certificate and end; false for any other value.
bool readLentSeatRecord(const QByteArray &value, QString &certificate, QDateTime &ends);

} // namespace LicenseServer
