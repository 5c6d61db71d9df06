#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace LicenseServer {

// Where this node's cluster lives in etcd, and how to reach it.
struct ClusterSettings {
    // The etcd members' client URLs; none: this machine alone.
    QList<QUrl> endpoints;
    // Where the cluster's keys live in etcd, without a trailing slash.
    QString prefix = QStringLiteral("/nivralicserver");
    // This daemon's name among the nodes; the host name unless set.
    QString nodeName;
    // With https endpoints: the CA that issued the members' certificates
    // (none: the system's), and this node's certificate and key when etcd
    // asks for one (PEM).
    QString caFile;
    QString certificateFile;
    QString keyFile;
    bool usesTls() const { return !endpoints.isEmpty() && endpoints.first().scheme() == QLatin1String("https"); }
    bool isOn() const { return !endpoints.isEmpty(); }
};

} // namespace LicenseServer
