#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>

namespace LicenseServer {

struct AcquireRequest {
    QString protocol;
    // 2 or more for a client that asks for protocol 2's answers ("2", or a
    // later whole number); 1 for "1" and anything else. Read first, so that
    // a request refused as malformed knows it too.
    int protocolLevel = 1;
    QString product;
    QString version;
    QDate releaseDate;
    QString sessionToken;
    // Optional: who asks, and from which machine, as the client names them.
    QString user;
    QString host;
    // Optional: how long to wait in line for a seat when none is free now.
    int waitSeconds = 0;
    // Optional: a grant with a resume token, and a token to resume with.
    bool resumable = false;
    QString resumeToken;
    // Optional, protocol 2: a seat to borrow for this many seconds.
    qint64 borrowSeconds = 0;
};

struct HeartbeatRequest {
    bool release = false; // the client is done: the seat goes back now
    // Optional: how long the application's user has been idle, in seconds;
    // -1 when not told (or not a number from 0 up: never taken as idle).
    qint64 idleSeconds = -1;
};

// All five keys must be present; values of another type read as empty text and
// an unparseable releaseDate as a null date. "user" and "host" may be absent.
bool parseAcquireRequest(const QByteArray &body, AcquireRequest &request, QString &error);
// A heartbeat has "heartbeat", and may have "idle"; {"release": true} ends
// the lease instead.
// A borrowed seat's return: {"borrowCertificate": "..."}.
bool parseReturnRequest(const QByteArray &body, QString &certificate, QString &error);
bool parseHeartbeatRequest(const QByteArray &body, HeartbeatRequest &request, QString &error);

} // namespace LicenseServer
