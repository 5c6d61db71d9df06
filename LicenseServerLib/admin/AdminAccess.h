#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include "base/LogThrottle.h"

namespace LicenseServer {

// Who may use the admin API: the networks it answers, and the tokens of the
// token file, each under its name. Only a digest of each token is kept.
class AdminAccess {
public:
    struct Verdict {
        int status = 200;   // 200: allowed; 403: address not allowed; 401: no or wrong token
        QString tokenName;  // for 200
    };

    // Reads "name:token" lines ('#' starts a comment). Fails, with the reason,
    // when the file cannot be read, holds no token or a malformed line, or
    // may be read by anyone but its owner.
    bool load(const QString &tokenFile, const QList<QPair<QHostAddress, int>> &allowed, QString &errorText);

    // The address first, then the "Authorization: Bearer" token, compared
    // in constant time against every known one.
    Verdict check(const QString &peerAddress, const QString &authorization) const;

    // Refusals are logged a few a minute at most.
    LogThrottle refusalLog;

private:
    struct Token {
        QString name;
        QByteArray digest;
    };
    QList<Token> m_tokens;
    QList<QPair<QHostAddress, int>> m_allowed;
};

} // namespace LicenseServer
