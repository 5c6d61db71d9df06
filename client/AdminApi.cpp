/*
 * Sends one authenticated request to a server's admin API and turns the answer into text or an
 * exit code. adminExchange does the common part: it reads the token, connects, sends, and prints
 * every failure itself, so its callers only return Failed. adminRequest builds on it for POSTs and
 * tells the kinds of answer apart by the fields they contain. With --json the raw body is printed
 * inside adminExchange, and adminRequest must then print nothing more.
 */
#include "AdminApi.h"

#include "Output.h"
#include "ServerConnection.h"
#include "base/FileContents.h"
#include "base/Logging.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// The bearer token in the file --token-file names: its first line, trimmed.
bool readToken(const QCommandLineParser &parser, QByteArray &token, QString &errorText)
{
    const QString path = parser.value(QStringLiteral("token-file"));
    if (path.isEmpty()) {
        errorText = QStringLiteral("admin commands need --token-file FILE");
        return false;
    }
    QByteArray text;
    if (!LicenseServer::readFileContents(path, text, errorText))
        return false;
    token = text.left(text.indexOf('\n')).trimmed();
    if (token.isEmpty()) {
        errorText = QStringLiteral("%1 holds no token").arg(path);
        return false;
    }
    return true;
}

} // namespace

bool adminExchange(const QString &address, const QByteArray &method, const QByteArray &path, const QByteArray &body,
                   const QCommandLineParser &parser, QJsonObject &answer)
{
    QByteArray token;
    QString errorText;
    ServerConnection connection;
    // The token is read first, so without one no connection is opened. Whichever step fails leaves
    // its reason in errorText.
    if (!readToken(parser, token, errorText) || !connection.connectTo(address, errorText)) {
        fail(errorText);
        return false;
    }
    // The header needs its own line end. The token was cut at the first line feed and trimmed, so
    // a file with CRLF line ends does not bring a stray carriage return into it.
    connection.setExtraHeaders("Authorization: Bearer " + token + "\r\n");
    ServerConnection::Response response;
    if (!connection.exchange(method, path, body, ServerConnection::reportBodyLimit, response, errorText)) {
        fail(QStringLiteral("no answer from %1 (%2)").arg(address, errorText));
        return false;
    }
    // Parsed before the status is checked, because a refusal carries its reason in "error". If the
    // body is not JSON or has no such string, the text from received() is shown instead.
    answer = QJsonDocument::fromJson(response.body).object();
    if (response.status != 200) {
        fail(QStringLiteral("%1 refused: %2 %3").arg(address).arg(response.status)
                 .arg(answer.value(QStringLiteral("error")).toString(received(response))));
        return false;
    }
    if (parser.isSet(QStringLiteral("json")))
        out() << response.body << Qt::flush;
    return true;
}

int adminRequest(const QString &address, const QByteArray &path, const QJsonObject &body,
                 const QCommandLineParser &parser)
{
    QJsonObject answer;
    if (!adminExchange(address, "POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), parser, answer))
        return Failed;
    if (parser.isSet(QStringLiteral("json")))
        return Granted;
    // The presence of the field, not its value, marks an answer to drain or undrain; the value
    // then picks the wording. Anything else is read as the answer to a removal.
    if (answer.contains(QStringLiteral("draining"))) {
        out() << (answer.value(QStringLiteral("draining")).toBool() ? "draining: no new seats are granted there\n"
                                                                    : "granting seats again\n");
        return Granted;
    }
    // A missing or mistyped field gives an empty array, here and for the two lists below, so the
    // count is 0 and the loops do nothing.
    const QJsonArray removed = answer.value(QStringLiteral("removed")).toArray();
    out() << LicenseServer::counted(removed.size(), QStringLiteral("lease")) << " removed\n";
    QList<QStringList> rows{{"LEASE", "LICENSE", "IP", "USER", "HOST"}};
    for (const QJsonValue lease : removed) {
        rows << QStringList{lease[QStringLiteral("lease")].toString(), lease[QStringLiteral("license")].toString(),
                            lease[QStringLiteral("ip")].toString(), lease[QStringLiteral("user")].toString(),
                            lease[QStringLiteral("host")].toString()};
    }
    // rows always holds the header, so the test is on removed; otherwise a bare header would be
    // printed.
    if (!removed.isEmpty())
        printTable(rows);
    // Borrowed seats are listed as kept, each with the server's reason, and are not part of the
    // count above.
    for (const QJsonValue seat : answer.value(QStringLiteral("borrowed")).toArray()) {
        out() << "kept lease " << printable(seat[QStringLiteral("lease")]) << " of license "
              << printable(seat[QStringLiteral("license")]) << ", borrowed by " << printable(seat[QStringLiteral("user")])
              << " on " << printable(seat[QStringLiteral("host")]) << " until "
              << printable(seat[QStringLiteral("borrowedUntil")]) << ": " << printable(seat[QStringLiteral("reason")])
              << '\n';
    }
    for (const QJsonValue node : answer.value(QStringLiteral("forwarded")).toArray()) {
        const QString name = node[QStringLiteral("node")].toString();
        // A node's entry has either an error text or the number of leases it was asked to end.
        if (node[QStringLiteral("error")].isString())
            out() << "could not ask node " << printable(name) << ": " << printable(node[QStringLiteral("error")]) << '\n';
        else
            out() << "asked node " << printable(name) << " to end "
                  << LicenseServer::counted(node[QStringLiteral("leases")].toInt(), QStringLiteral("lease")) << '\n';
    }
    out().flush();
    return Granted;
}
