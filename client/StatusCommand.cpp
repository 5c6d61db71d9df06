// status: the licenses, their seats and denials, the clients, the waiting
// line and the cluster, from /status.json.
#include "Commands.h"
#include "Output.h"
#include "ServerConnection.h"
#include "base/Logging.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The lease id, and as the page writes beside it: a borrowed or lingering
// seat's end, a holder's idle time.
QString leaseText(const QJsonObject &client)
{
    // A missing field reads as an empty string, so each addition appears only when the server sent
    // it: id \"a1\" with an idle time of \"5 min\" gives \"a1 idle 5 min\".
    QString text = client.value(QStringLiteral("leaseId")).toString();
    const QString borrowed = client.value(QStringLiteral("borrowedUntil")).toString();
    const QString lingering = client.value(QStringLiteral("lingeringUntil")).toString();
    const QString idle = client.value(QStringLiteral("idle")).toString();
    if (!borrowed.isEmpty())
        text += QStringLiteral(" borrowed until ") + borrowed;
    if (!lingering.isEmpty())
        text += QStringLiteral(" lingering until ") + lingering;
    if (!idle.isEmpty())
        text += QStringLiteral(" idle ") + idle;
    return text;
}

// A node of a cluster: its state, the nodes, and the seats cluster-wide.
void printCluster(const QJsonObject &cluster)
{
    // A status without a cluster arrives here as an empty object, and the whole section is left
    // out.
    if (cluster.isEmpty())
        return;
    out() << "\ncluster: this node is " << printable(cluster[QStringLiteral("nodeName")]) << ", "
          << printable(cluster[QStringLiteral("state")]) << '\n';
    if (cluster[QStringLiteral("digestsDiffer")].toBool())
        out() << "warning: the nodes have not loaded the same license files\n";
    if (cluster[QStringLiteral("policyDigestsDiffer")].toBool())
        out() << "warning: the nodes do not apply the same seat policy\n";
    // A missing field reads as false, so this line also appears when reachable is absent, while
    // the two warnings above need an explicit true.
    if (!cluster[QStringLiteral("reachable")].toBool())
        out() << "etcd cannot be read: " << printable(cluster[QStringLiteral("error")]) << '\n';
    // The first row is the header. Cells are stored as the server sent them, since printTable
    // replaces control characters itself.
    QList<QStringList> nodes{{"NODE", "ADDRESS", "VERSION", "LICENSE DIGEST", "HEALTH"}};
    for (const QJsonValue node : cluster[QStringLiteral("nodes")].toArray()) {
        nodes << QStringList{node[QStringLiteral("name")].toString(), node[QStringLiteral("address")].toString(),
                             node[QStringLiteral("version")].toString(), node[QStringLiteral("licensesDigest")].toString(),
                             node[QStringLiteral("health")].toString()};
    }
    printTable(nodes);
    QList<QStringList> seats{{"LICENSE", "SEATS", "IN USE CLUSTER-WIDE", "FREE"}};
    for (const QJsonValue seat : cluster[QStringLiteral("seats")].toArray()) {
        seats << QStringList{seat[QStringLiteral("license")].toString(),
                             QString::number(seat[QStringLiteral("count")].toInt()),
                             QString::number(seat[QStringLiteral("inUse")].toInt()),
                             QString::number(seat[QStringLiteral("free")].toInt())};
    }
    out() << '\n';
    printTable(seats);
    // The tables of nodes and seats are printed even when they hold only a header; the list of
    // holders, which comes last, is dropped when empty.
    const QJsonArray holders = cluster[QStringLiteral("holders")].toArray();
    if (holders.isEmpty())
        return;
    QList<QStringList> rows{{"LICENSE", "NODE", "IP", "USER", "HOST", "SINCE"}};
    for (const QJsonValue holder : holders) {
        rows << QStringList{holder[QStringLiteral("license")].toString(), holder[QStringLiteral("node")].toString(),
                            holder[QStringLiteral("client")].toString(), holder[QStringLiteral("user")].toString(),
                            holder[QStringLiteral("host")].toString(), holder[QStringLiteral("since")].toString()};
    }
    out() << '\n' << holders.size() << " seats held across the cluster\n";
    printTable(rows);
}

// Seats used of a license row; a node-locked license is never served here.
QString seatsUsedText(const QJsonValue &license)
{
    // Compared with an explicit false instead of using toBool(): a missing servedHere is
    // undefined, not false, so such a row still shows its seats, for example 3/10.
    if (license[QStringLiteral("servedHere")] == QJsonValue(false))
        return QStringLiteral("not served here");
    return QStringLiteral("%1/%2").arg(license[QStringLiteral("seatsInUse")].toInt())
        .arg(license[QStringLiteral("countText")].toString());
}

// Prints the licenses, then denials that no license row took, the clients, the waiting line and
// the cluster. The order of the first two matters, because the license loop removes from denials
// what it has accounted for.
void printStatus(const QJsonObject &status)
{
    // Denials by product. The counts are read as doubles, the way JSON numbers are held, and kept
    // in 64 bits, since toInt() would turn one beyond the range of int into 0.
    QHash<QString, qint64> denials;
    for (const QJsonValue denial : status.value(QStringLiteral("denials")).toArray())
        denials.insert(denial[QStringLiteral("product")].toString(), static_cast<qint64>(denial[QStringLiteral("count")].toDouble()));

    QList<QStringList> licenses{{"LICENSE", "PRODUCT", "VERSION", "SEATS USED", "DENIALS", "DAYS LEFT"}};
    for (const QJsonValue license : status.value(QStringLiteral("licenses")).toArray()) {
        const QString product = license[QStringLiteral("product")].toString();
        // Each row's own count: the times that license was full when asked.
        // A server without it gives the product's denials to its first row.
        const QJsonValue own = license[QStringLiteral("denials")];
        // The row's own count wins; the product's total is only a fallback, and value() gives 0
        // for a product that has none or was already removed.
        const qint64 rowDenials = own.isDouble() ? static_cast<qint64>(own.toDouble()) : denials.value(product);
        // Removing the product keeps its total from being shown twice: with 5 denials and two rows
        // lacking their own count, the rows show 5 and 0. It is removed even when the row had its
        // own count, so that it does not turn up below as a product without a license.
        denials.remove(product);
        licenses << QStringList{license[QStringLiteral("id")].toString(), product,
                                license[QStringLiteral("version")].toString(), seatsUsedText(license),
                                QString::number(rowDenials), license[QStringLiteral("daysLeftText")].toString()};
    }
    printTable(licenses);
    // What is left belongs to products that no license row named. QHash keeps no order, so these
    // lines may come in any sequence.
    for (auto it = denials.cbegin(); it != denials.cend(); ++it)
        out() << "denied, no license loaded: " << printable(it.key()) << " (" << it.value() << ")\n";

    const QJsonArray clients = status.value(QStringLiteral("clients")).toArray();
    out() << '\n' << LicenseServer::counted(clients.size(), QStringLiteral("client")) << '\n';
    QList<QStringList> rows{{"IP", "LICENSE", "PRODUCT", "VERSION", "SESSION", "USER", "HOST", "LEASE"}};
    for (const QJsonValue client : clients) {
        rows << QStringList{client[QStringLiteral("ip")].toString(), client[QStringLiteral("licenseId")].toString(),
                            client[QStringLiteral("product")].toString(), client[QStringLiteral("version")].toString(),
                            client[QStringLiteral("sessionTime")].toString(), client[QStringLiteral("user")].toString(),
                            client[QStringLiteral("host")].toString(), leaseText(client.toObject())};
    }
    // The count above is printed even for 0 clients, but a table with nothing but its header is
    // not.
    if (!clients.isEmpty())
        printTable(rows);
    // A status without this array reads as an empty one, so the section simply disappears.
    const QJsonArray waiting = status.value(QStringLiteral("waiting")).toArray();
    if (!waiting.isEmpty()) {
        out() << '\n' << waiting.size() << " waiting\n";
        QList<QStringList> waiters{{"LICENSE", "POSITION", "PRODUCT", "USER", "HOST", "IP", "SINCE"}};
        for (const QJsonValue waiter : waiting) {
            waiters << QStringList{waiter[QStringLiteral("license")].toString(),
                                   QString::number(waiter[QStringLiteral("position")].toInt()),
                                   waiter[QStringLiteral("product")].toString(), waiter[QStringLiteral("user")].toString(),
                                   waiter[QStringLiteral("host")].toString(), waiter[QStringLiteral("address")].toString(),
                                   waiter[QStringLiteral("since")].toString()};
        }
        printTable(waiters);
    }
    printCluster(status.value(QStringLiteral("cluster")).toObject());
    // The stream holds its text in a buffer, so this pushes the finished report out before the
    // command returns.
    out().flush();
}


} // namespace

// Fetches the status once and checks the connection, the HTTP status and the JSON before printing,
// so a failure in any of them leaves standard output empty and only an error line appears.
int statusCommand(const QCommandLineParser &parser)
{
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("status needs HOST:PORT"));
    ServerConnection connection;
    QString errorText;
    ServerConnection::Response response;
    if (!connection.connectTo(arguments[1], errorText))
        return fail(errorText);
    if (!connection.exchange("GET", "/status.json", QByteArray(), ServerConnection::reportBodyLimit, response, errorText))
        return fail(QStringLiteral("%1 does not serve its status (%2)").arg(arguments[1], errorText));
    // The body is cut to 200 bytes first. simplified() then folds line breaks and runs of spaces
    // into single spaces, so an HTML error page reads as one line; without it printable would turn
    // each line break into '?'.
    if (response.status != 200)
        return fail(QStringLiteral("%1 does not serve its status: HTTP %2, %3")
                        .arg(arguments[1])
                        .arg(response.status)
                        .arg(printable(QString::fromUtf8(response.body.left(200)).simplified())));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
    // Valid JSON that is not an object, such as an array, is refused as well, since printStatus
    // looks fields up by name.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return fail(QStringLiteral("%1 answered with no JSON status: %2").arg(arguments[1], parseError.errorString()));
    // Even the raw output is reached only after the body has parsed as an object, so a script
    // reading --json is not handed an error page.
    if (parser.isSet(QStringLiteral("json")))
        out() << response.body << Qt::flush;
    else
        printStatus(document.object());
    return Granted;
}
