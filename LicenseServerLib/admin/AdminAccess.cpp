/*
 * Decides who may use the admin API. load() reads name:token lines from a file only its owner may
 * access and keeps a digest of each token instead of its text. check() then tests the peer's
 * network first and the bearer token second, and answers with an HTTP status and, on success, the
 * token's name.
 */
#include "admin/AdminAccess.h"

#include "base/Networks.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace LicenseServer {

namespace {

QByteArray digestOf(const QByteArray &token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// Equal lengths are compared byte by byte to the end, whatever differs.
bool sameDigest(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Collects differing bits instead of returning early, so the time does not show where two
    // digests part.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

bool AdminAccess::load(const QString &tokenFile, const QList<QPair<QHostAddress, int>> &allowed, QString &errorText)
{
    m_allowed = allowed;
    // Old tokens go before anything can fail, so a failed load does not keep them.
    m_tokens.clear();
    struct stat status {};
    if (::stat(QFile::encodeName(tokenFile).constData(), &status) != 0) {
        errorText = QStringLiteral("'adminTokenFile' %1 cannot be read").arg(tokenFile);
        return false;
    }
    // Any group or other permission bit is refused: 0640 fails on the group's read bit, 0600
    // passes.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        errorText = QStringLiteral("'adminTokenFile' %1 may be read by others (mode %2); allow its owner only: "
                                   "chmod 600 %1")
                        .arg(tokenFile)
                        .arg(status.st_mode & 0777, 4, 8, QLatin1Char('0'));
        return false;
    }
    QFile file(tokenFile);
    if (!file.open(QIODevice::ReadOnly)) {
        errorText = QStringLiteral("'adminTokenFile' %1 cannot be read: %2").arg(tokenFile, file.errorString());
        return false;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        // Blank and comment lines count too, so the number in an error matches the file.
        ++lineNumber;
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const int colon = line.indexOf(':');
        // Catches a missing colon (-1), an empty name (0) and an empty token. The first colon
        // splits, so ops:a:b is the name ops with the token a:b.
        if (colon <= 0 || colon == line.size() - 1) {
            errorText = QStringLiteral("'adminTokenFile' %1, line %2: not name:token").arg(tokenFile).arg(lineNumber);
            return false;
        }
        m_tokens.append({QString::fromUtf8(line.left(colon)), digestOf(line.mid(colon + 1))});
    }
    if (m_tokens.isEmpty()) {
        errorText = QStringLiteral("'adminTokenFile' %1 holds no token").arg(tokenFile);
        return false;
    }
    return true;
}

AdminAccess::Verdict AdminAccess::check(const QString &peerAddress, const QString &authorization) const
{
    // A peer outside the networks gets 403 whatever token it sends.
    if (!isInNetworks(peerAddress, m_allowed))
        return {403, QString()};
    static const QString bearer = QStringLiteral("Bearer ");
    if (!authorization.startsWith(bearer))
        return {401, QString()};
    // Hashing gives both sides 32 bytes, so the comparison does not depend on the length of the
    // token sent.
    const QByteArray digest = digestOf(authorization.mid(bearer.size()).trimmed().toUtf8());
    QString name;
    // The digest test has to stand first in the condition, as && would skip it once a name is
    // found. If two entries hold the same token, the first one gives the name.
    for (const Token &token : m_tokens) {
        // Every token is compared, so the time taken tells nothing either.
        if (sameDigest(token.digest, digest) && name.isEmpty())
            name = token.name;
    }
    return name.isEmpty() ? Verdict{401, QString()} : Verdict{200, name};
}

} // namespace LicenseServer
