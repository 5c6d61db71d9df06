#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>

namespace LicenseServer {

struct AcquireRequest {
    QString protocol;
    QString product;
    QString version;
    QDate releaseDate;
    QString sessionToken;
    // Optional: who asks, and from which machine, as the client names them.
    QString user;
    QString host;
    // Optional: how long to wait in line for a seat when none is free now.
    int waitSeconds = 0;
};

struct HeartbeatRequest {
};

// All five keys must be present; values of another type read as empty text and
// an unparseable releaseDate as a null date. "user" and "host" may be absent.
bool parseAcquireRequest(const QByteArray &body, AcquireRequest &request, QString &error);
bool parseHeartbeatRequest(const QByteArray &body, HeartbeatRequest &request, QString &error);

} // namespace LicenseServer
