/*
 * Fetches the recorded admin actions from one server and prints them as a table, one row per
 * action. The request, the token and all failure messages are adminExchange's work; with --json it
 * has already printed the body, so the table is skipped.
 */
#include "AdminApi.h"
#include "Commands.h"
#include "Output.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>

// The audit trail: GET, with the report's day range.
int auditCommand(const QCommandLineParser &parser)
{
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("audit needs HOST:PORT"));
    const QUrlQuery query = dayRange(parser);
    QJsonObject answer;
    // FullyEncoded keeps the query valid inside the request line, where a raw space would break
    // it.
    if (!adminExchange(arguments[1], "GET", "/admin/audit?" + query.toString(QUrl::FullyEncoded).toUtf8(), QByteArray(),
                       parser, answer))
        return Failed;
    if (parser.isSet(QStringLiteral("json")))
        return Granted;
    QList<QStringList> rows{{"AT", "TOKEN", "PEER", "ACTION", "TARGET", "RESULT"}};
    for (const QJsonValue action : answer.value(QStringLiteral("actions")).toArray()) {
        rows << QStringList{action[QStringLiteral("at")].toString(), action[QStringLiteral("token")].toString(),
                            action[QStringLiteral("peer")].toString(), action[QStringLiteral("action")].toString(),
                            action[QStringLiteral("target")].toString(), action[QStringLiteral("result")].toString()};
    }
    printTable(rows);
    out().flush();
    return Granted;
}
