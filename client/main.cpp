// nivralic-client: takes a seat from a license server and keeps it, or checks
// that a server answers. For administrators and for load tests.
#include "ServerConnection.h"
#include "base/FileContents.h"
#include "base/Logging.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSysInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QThread>
#include <QUrlQuery>

#include <cmath>
#include <csignal>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace {

enum ExitCode { Granted = 0, Failed = 1, Denied = 2 };

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// A text from a server, fit for a terminal: control characters (a line feed
// that forges a line, an escape sequence that clears the screen) become '?'.
QString printable(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    return text;
}

QString printable(const QJsonValue &value)
{
    return printable(value.toString());
}

int fail(const QString &message)
{
    QTextStream(stderr) << "nivralic-client: " << printable(message) << '\n';
    return Failed;
}

// What a server sent, cut short and fit for a terminal, for error messages.
QString received(const ServerConnection::Response &response)
{
    return QStringLiteral("HTTP %1, %2").arg(response.status).arg(QString::fromUtf8(response.body.left(200)));
}

// Seconds from an option: a finite number within [minimum, maximum].
bool seconds(const QString &text, double minimum, double maximum, double &value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok && std::isfinite(value) && value >= minimum && value <= maximum;
}

// Sleeps up to milliseconds, waking early on Ctrl-C.
void pause(qint64 milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!stopRequested && timer.elapsed() < milliseconds)
        QThread::msleep(static_cast<unsigned long>(qMin<qint64>(100, milliseconds - timer.elapsed())));
}

constexpr double minIntervalSeconds = 0.1;
constexpr double maxIntervalSeconds = 3600;
constexpr int maxHoldSeconds = 366 * 24 * 3600;
constexpr int serverHeartbeatTimeoutSeconds = 10;
constexpr int maxWaitSeconds = 86400;

// The grant form (result true and the license) or the denial form (result
// false and a message), answered with 200.
bool isAcquireAnswer(const ServerConnection::Response &response, const QJsonObject &answer)
{
    const QJsonValue result = answer.value(QStringLiteral("result"));
    if (response.status != 200 || !result.isBool())
        return false;
    return result.toBool() ? answer.value(QStringLiteral("license")).isObject()
                           : answer.value(QStringLiteral("message")).isString();
}

bool isHeartbeatAnswer(const ServerConnection::Response &response)
{
    const QJsonDocument answer = QJsonDocument::fromJson(response.body);
    return response.status == 200 && answer.object().value(QStringLiteral("heartbeat")) == QJsonValue(true);
}

QString expiryText(const QJsonObject &license)
{
    const QString date = printable(license.value(QStringLiteral("expirationDate")));
    return date.isEmpty() ? QStringLiteral("does not expire") : QStringLiteral("expires ") + date;
}

// Connects to the servers in turn, from servers[index] on, and sends body to
// each until one answers; index is then that server. With retryForMs, goes
// round again every half second for that long while none answers.
bool askServers(const QStringList &servers, int &index, std::unique_ptr<ServerConnection> &connection,
                const QByteArray &body, int timeoutMs, qint64 retryForMs, ServerConnection::Response &response,
                QString &errorText)
{
    QElapsedTimer elapsed;
    elapsed.start();
    for (int tried = 0; !stopRequested; ++tried) {
        if (tried > 0 && tried % servers.size() == 0) {
            if (elapsed.elapsed() >= retryForMs)
                return false;
            pause(500);
        }
        if (tried > 0)
            index = (index + 1) % servers.size();
        connection = std::make_unique<ServerConnection>();
        if (!connection->connectTo(servers[index], errorText))
            continue;
        QString failure;
        if (connection->exchange("POST", "/licenses/acquire", body, ServerConnection::leaseBodyLimit, response, failure,
                                 timeoutMs))
            return true;
        errorText = servers.size() == 1 ? QStringLiteral("no answer to the acquire request (%1)").arg(failure)
                                        : QStringLiteral("no answer from %1 (%2)").arg(servers[index], failure);
    }
    errorText = QStringLiteral("interrupted");
    return false;
}

// How long a lost lease is asked back from the servers that do not answer:
// longer than a server keeps the seat, which then refuses with its reason.
constexpr qint64 resumeForMs = 120 * 1000;

int acquire(const QCommandLineParser &parser)
{
    const QStringList arguments = parser.positionalArguments();
    const bool listed = parser.isSet(QStringLiteral("server"));
    if (arguments.size() != (listed ? 3 : 4))
        return fail(listed ? QStringLiteral("acquire --server HOST:PORT,... needs PRODUCT VERSION")
                           : QStringLiteral("acquire needs HOST:PORT PRODUCT VERSION"));
    const QStringList servers = listed ? parser.value(QStringLiteral("server")).split(QLatin1Char(','), Qt::SkipEmptyParts)
                                       : QStringList{arguments[1]};
    if (servers.isEmpty())
        return fail(QStringLiteral("--server takes HOST:PORT, or several separated by commas"));
    const QString product = arguments[arguments.size() - 2];
    const QString version = arguments.last();
    double hold = -1;
    double interval = 0;
    if (parser.isSet(QStringLiteral("hold")) && !seconds(parser.value(QStringLiteral("hold")), 0, maxHoldSeconds, hold))
        return fail(QStringLiteral("--hold takes seconds from 0 to %1").arg(maxHoldSeconds));
    if (!seconds(parser.value(QStringLiteral("interval")), minIntervalSeconds, maxIntervalSeconds, interval))
        return fail(QStringLiteral("--interval takes seconds from %1 to %2").arg(minIntervalSeconds).arg(maxIntervalSeconds));
    double wait = 0;
    if (parser.isSet(QStringLiteral("wait")) && !seconds(parser.value(QStringLiteral("wait")), 0, maxWaitSeconds, wait))
        return fail(QStringLiteral("--wait takes seconds from 0 to %1").arg(maxWaitSeconds));
    const bool resumable = parser.isSet(QStringLiteral("resumable"));

    if (interval >= serverHeartbeatTimeoutSeconds) {
        QTextStream(stderr) << "nivralic-client: warning: the server ends a lease after " << serverHeartbeatTimeoutSeconds
                            << " s without a heartbeat; with --interval " << interval << " the seat will be lost\n";
    }

    const bool json = parser.isSet(QStringLiteral("json"));
    QJsonObject request{{QStringLiteral("protocol"), QStringLiteral("1")},
                        {QStringLiteral("product"), product},
                        {QStringLiteral("version"), version},
                        {QStringLiteral("releaseDate"), QString()},
                        {QStringLiteral("sessionToken"), parser.value(QStringLiteral("token"))},
                        {QStringLiteral("user"), parser.value(QStringLiteral("user"))},
                        {QStringLiteral("host"), parser.value(QStringLiteral("host"))}};
    if (resumable)
        request.insert(QStringLiteral("resumable"), true);
    if (wait > 0) {
        request.insert(QStringLiteral("wait"), static_cast<int>(wait));
        QTextStream(stderr) << "nivralic-client: waiting up to " << static_cast<int>(wait)
                            << " s in line when no seat is free\n";
    }
    std::unique_ptr<ServerConnection> connection;
    int server = 0;
    ServerConnection::Response response;
    QString errorText;
    // In line, Ctrl-C ends the program at once: its closed connection takes it out of the line.
    if (wait > 0)
        std::signal(SIGINT, SIG_DFL);
    const bool answered = askServers(servers, server, connection, QJsonDocument(request).toJson(QJsonDocument::Compact),
                                     15000 + static_cast<int>(wait) * 1000, 0, response, errorText);
    std::signal(SIGINT, requestStop);
    if (!answered)
        return fail(errorText);
    QJsonObject answer = QJsonDocument::fromJson(response.body).object();
    const bool granted = answer.value(QStringLiteral("result")).toBool();
    if (!isAcquireAnswer(response, answer))
        return fail(QStringLiteral("unexpected answer to the acquire request: %1").arg(received(response)));
    if (json) {
        out() << QJsonDocument(answer).toJson(QJsonDocument::Compact) << Qt::endl;
        if (!granted)
            return Denied;
    } else if (!granted) {
        out() << "denied: " << printable(answer.value(QStringLiteral("message"))) << Qt::endl;
        return Denied;
    }
    const QJsonObject license = answer.value(QStringLiteral("license")).toObject();
    if (!json)
        out() << "granted: license " << printable(license.value(QStringLiteral("id"))) << " ("
              << printable(license.value(QStringLiteral("product"))) << ' '
              << printable(license.value(QStringLiteral("version"))) << ", " << expiryText(license) << ")" << Qt::endl;

    // Heartbeats until the hold ends or Ctrl-C; closing the connection gives
    // the seat back. A resumable lease whose connection is lost is taken
    // over on the next server that answers.
    QString resumeToken = answer.value(QStringLiteral("resumeToken")).toString();
    if (resumable && resumeToken.isEmpty())
        QTextStream(stderr) << "nivralic-client: warning: " << printable(servers[server])
                            << " gave no resume token; this lease ends with its connection\n";
    request.remove(QStringLiteral("wait"));
    QElapsedTimer held;
    held.start();
    while (!stopRequested && (hold < 0 || held.elapsed() < hold * 1000)) {
        pause(hold < 0 ? qint64(interval * 1000) : qMin(qint64(interval * 1000), qint64(hold * 1000) - held.elapsed()));
        if (stopRequested || (hold >= 0 && held.elapsed() >= hold * 1000))
            break;
        const bool beat = connection->exchange("POST", "/", R"({"heartbeat": true})", ServerConnection::leaseBodyLimit,
                                               response, errorText);
        if (beat && isHeartbeatAnswer(response))
            continue;
        if (resumeToken.isEmpty())
            return fail(beat ? QStringLiteral("the lease ended: the server answered the heartbeat with %1").arg(received(response))
                             : QStringLiteral("the lease ended: %1").arg(errorText));
        QTextStream(stderr) << "nivralic-client: lost " << printable(servers[server]) << " ("
                            << printable(beat ? received(response) : errorText) << "); resuming the lease\n";
        request.insert(QStringLiteral("resumeToken"), resumeToken);
        server = (server + 1) % servers.size();
        if (!askServers(servers, server, connection, QJsonDocument(request).toJson(QJsonDocument::Compact), 15000,
                        resumeForMs, response, errorText))
            return fail(QStringLiteral("the lease ended: no server answered the resume (%1)").arg(errorText));
        answer = QJsonDocument::fromJson(response.body).object();
        if (!isAcquireAnswer(response, answer) || !answer.value(QStringLiteral("result")).toBool())
            return fail(QStringLiteral("the lease ended: %1 did not resume it: %2")
                            .arg(servers[server], answer.value(QStringLiteral("message")).toString(received(response))));
        resumeToken = answer.value(QStringLiteral("resumeToken")).toString();
        if (!json)
            out() << "resumed on " << printable(servers[server]) << Qt::endl;
    }
    // Said, so that a resumable lease's seat goes back at once.
    if (resumable)
        connection->exchange("POST", "/", R"({"release": true})", ServerConnection::leaseBodyLimit, response, errorText);
    if (!json)
        out() << "released" << Qt::endl;
    return Granted;
}

// Rows padded into columns, the first row as the header.
void printTable(const QList<QStringList> &rows)
{
    QVector<int> widths;
    for (const QStringList &row : rows) {
        widths.resize(qMax(widths.size(), row.size()));
        for (int i = 0; i < row.size(); ++i)
            widths[i] = qMax(widths[i], row[i].size());
    }
    for (const QStringList &row : rows) {
        QString line;
        for (int i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? printable(row[i]).leftJustified(widths[i] + 2) : printable(row[i]);
        // Empty cells at the end leave no spaces behind.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out() << line << '\n';
    }
}

// A node of a cluster: its state, the nodes, and the seats cluster-wide.
void printCluster(const QJsonObject &cluster)
{
    if (cluster.isEmpty())
        return;
    out() << "\ncluster: this node is " << printable(cluster[QStringLiteral("nodeName")]) << ", "
          << printable(cluster[QStringLiteral("state")]) << '\n';
    if (cluster[QStringLiteral("digestsDiffer")].toBool())
        out() << "warning: the nodes have not loaded the same license files\n";
    if (cluster[QStringLiteral("policyDigestsDiffer")].toBool())
        out() << "warning: the nodes do not apply the same seat policy\n";
    if (!cluster[QStringLiteral("reachable")].toBool())
        out() << "etcd cannot be read: " << printable(cluster[QStringLiteral("error")]) << '\n';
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
    if (license[QStringLiteral("servedHere")] == QJsonValue(false))
        return QStringLiteral("not served here");
    return QStringLiteral("%1/%2").arg(license[QStringLiteral("seatsInUse")].toInt())
        .arg(license[QStringLiteral("countText")].toString());
}

void printStatus(const QJsonObject &status)
{
    QHash<QString, qint64> denials;
    for (const QJsonValue denial : status.value(QStringLiteral("denials")).toArray())
        denials.insert(denial[QStringLiteral("product")].toString(), static_cast<qint64>(denial[QStringLiteral("count")].toDouble()));

    QList<QStringList> licenses{{"LICENSE", "PRODUCT", "VERSION", "SEATS USED", "DENIALS", "DAYS LEFT"}};
    for (const QJsonValue license : status.value(QStringLiteral("licenses")).toArray()) {
        const QString product = license[QStringLiteral("product")].toString();
        // Each row's own count: the times that license was full when asked.
        // A server without it gives the product's denials to its first row.
        const QJsonValue own = license[QStringLiteral("denials")];
        const qint64 rowDenials = own.isDouble() ? static_cast<qint64>(own.toDouble()) : denials.value(product);
        denials.remove(product);
        licenses << QStringList{license[QStringLiteral("id")].toString(), product,
                                license[QStringLiteral("version")].toString(), seatsUsedText(license),
                                QString::number(rowDenials), license[QStringLiteral("daysLeftText")].toString()};
    }
    printTable(licenses);
    for (auto it = denials.cbegin(); it != denials.cend(); ++it)
        out() << "denied, no license loaded: " << printable(it.key()) << " (" << it.value() << ")\n";

    const QJsonArray clients = status.value(QStringLiteral("clients")).toArray();
    out() << '\n' << LicenseServer::counted(clients.size(), QStringLiteral("client")) << '\n';
    QList<QStringList> rows{{"IP", "LICENSE", "PRODUCT", "VERSION", "SESSION", "USER", "HOST", "LEASE"}};
    for (const QJsonValue client : clients) {
        rows << QStringList{client[QStringLiteral("ip")].toString(), client[QStringLiteral("licenseId")].toString(),
                            client[QStringLiteral("product")].toString(), client[QStringLiteral("version")].toString(),
                            client[QStringLiteral("sessionTime")].toString(), client[QStringLiteral("user")].toString(),
                            client[QStringLiteral("host")].toString(), client[QStringLiteral("leaseId")].toString()};
    }
    if (!clients.isEmpty())
        printTable(rows);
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
    out().flush();
}

int status(const QCommandLineParser &parser)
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
    if (response.status != 200)
        return fail(QStringLiteral("%1 does not serve its status: HTTP %2, %3")
                        .arg(arguments[1])
                        .arg(response.status)
                        .arg(printable(QString::fromUtf8(response.body.left(200)).simplified())));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return fail(QStringLiteral("%1 answered with no JSON status: %2").arg(arguments[1], parseError.errorString()));
    if (parser.isSet(QStringLiteral("json")))
        out() << response.body << Qt::flush;
    else
        printStatus(document.object());
    return Granted;
}

// Seat-hours, distinct clients and peaks per license, then denials per day;
// with --csv one "record,day,name,value" row each.
void printUsage(const QJsonObject &report, bool csv)
{
    QList<QStringList> licenses{{"LICENSE", "SEAT-HOURS", "CLIENTS", "PEAK", "PEAK DAY"}};
    QStringList csvRows{QStringLiteral("record,day,name,value")};
    const auto quoted = [](QString text) { return QLatin1Char('"') + text.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"'); };
    for (const QJsonValue license : report.value(QStringLiteral("licenses")).toArray()) {
        const QString id = license[QStringLiteral("id")].toString();
        int peak = 0;
        QString peakDay;
        for (const QJsonValue day : license[QStringLiteral("peakPerDay")].toArray()) {
            csvRows << QStringLiteral("peak,%1,%2,%3").arg(day[QStringLiteral("day")].toString(), quoted(id)).arg(day[QStringLiteral("peak")].toInt());
            if (day[QStringLiteral("peak")].toInt() > peak) {
                peak = day[QStringLiteral("peak")].toInt();
                peakDay = day[QStringLiteral("day")].toString();
            }
        }
        const QString seatHours = QString::number(license[QStringLiteral("seatHours")].toDouble(), 'f', 2);
        csvRows << QStringLiteral("seat_hours,,%1,%2").arg(quoted(id), seatHours)
                << QStringLiteral("clients,,%1,%2").arg(quoted(id)).arg(license[QStringLiteral("distinctClients")].toInt());
        licenses << QStringList{id, seatHours, QString::number(license[QStringLiteral("distinctClients")].toInt()),
                                QString::number(peak), peakDay};
    }
    QList<QStringList> denials{{"DAY", "PRODUCT", "DENIALS"}};
    for (const QJsonValue denial : report.value(QStringLiteral("denialsPerDay")).toArray()) {
        const QString day = denial[QStringLiteral("day")].toString();
        const QString product = denial[QStringLiteral("product")].toString();
        const QString count = QString::number(static_cast<qint64>(denial[QStringLiteral("count")].toDouble()));
        csvRows << QStringLiteral("denials,%1,%2,%3").arg(day, quoted(product), count);
        denials << QStringList{day, product, count};
    }
    const QString by = report.value(QStringLiteral("by")).toString();
    QList<QStringList> breakdown{{by.toUpper(), "SEAT-HOURS", "PEAK", "DENIALS"}};
    for (const QJsonValue row : report.value(QStringLiteral("breakdown")).toArray()) {
        const QString name = row[QStringLiteral("name")].toString();
        const QString seatHours = QString::number(row[QStringLiteral("seatHours")].toDouble(), 'f', 2);
        const QString peak = QString::number(row[QStringLiteral("peak")].toInt());
        const QString denialCount = QString::number(static_cast<qint64>(row[QStringLiteral("denials")].toDouble()));
        csvRows << QStringLiteral("%1_seat_hours,,%2,%3").arg(by, quoted(name), seatHours)
                << QStringLiteral("%1_peak,,%2,%3").arg(by, quoted(name), peak)
                << QStringLiteral("%1_denials,,%2,%3").arg(by, quoted(name), denialCount);
        breakdown << QStringList{name.isEmpty() ? QStringLiteral("(none named)") : name, seatHours, peak, denialCount};
    }
    if (csv) {
        for (const QString &row : qAsConst(csvRows))
            out() << printable(row) << '\n';
    } else {
        out() << "Usage from " << printable(report.value(QStringLiteral("from"))) << " to "
              << printable(report.value(QStringLiteral("to"))) << ", "
              << report.value(QStringLiteral("distinctClients")).toInt() << " distinct clients\n\n";
        printTable(licenses);
        out() << '\n';
        printTable(denials);
        if (!by.isEmpty()) {
            out() << '\n';
            printTable(breakdown);
        }
    }
    out().flush();
}

int usage(const QCommandLineParser &parser)
{
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("usage needs HOST:PORT"));
    const QDate today = QDateTime::currentDateTimeUtc().date();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("from"), parser.isSet(QStringLiteral("from")) ? parser.value(QStringLiteral("from"))
                                                                                    : today.addDays(-29).toString(Qt::ISODate));
    query.addQueryItem(QStringLiteral("to"), parser.isSet(QStringLiteral("to")) ? parser.value(QStringLiteral("to"))
                                                                                : today.toString(Qt::ISODate));
    if (parser.isSet(QStringLiteral("license")))
        query.addQueryItem(QStringLiteral("license"), parser.value(QStringLiteral("license")));
    if (parser.isSet(QStringLiteral("by")))
        query.addQueryItem(QStringLiteral("by"), parser.value(QStringLiteral("by")));
    ServerConnection connection;
    QString errorText;
    ServerConnection::Response response;
    if (!connection.connectTo(arguments[1], errorText))
        return fail(errorText);
    const QByteArray path = "/usage.json?" + query.toString(QUrl::FullyEncoded).toUtf8();
    if (!connection.exchange("GET", path, QByteArray(), ServerConnection::reportBodyLimit, response, errorText))
        return fail(QStringLiteral("%1 does not answer (%2)").arg(arguments[1], errorText));
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    const QJsonObject report = document.object();
    if (response.status != 200)
        return fail(report.value(QStringLiteral("error")).toString(QStringLiteral("the server answered %1").arg(response.status)));
    if (!document.isObject() || !report.value(QStringLiteral("licenses")).isArray())
        return fail(QStringLiteral("%1 answered with no usage report: %2").arg(arguments[1], received(response)));
    if (parser.isSet(QStringLiteral("json")))
        out() << response.body << Qt::flush;
    else
        printUsage(report, parser.isSet(QStringLiteral("csv")));
    return Granted;
}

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

// One authenticated request to the admin API. False, with the message
// printed, when there is no token, no answer, or a refusal; otherwise the
// answer, already printed as it came when --json is set.
bool adminExchange(const QString &address, const QByteArray &method, const QByteArray &path, const QByteArray &body,
                   const QCommandLineParser &parser, QJsonObject &answer)
{
    QByteArray token;
    QString errorText;
    ServerConnection connection;
    if (!readToken(parser, token, errorText) || !connection.connectTo(address, errorText)) {
        fail(errorText);
        return false;
    }
    connection.setExtraHeaders("Authorization: Bearer " + token + "\r\n");
    ServerConnection::Response response;
    if (!connection.exchange(method, path, body, ServerConnection::reportBodyLimit, response, errorText)) {
        fail(QStringLiteral("no answer from %1 (%2)").arg(address, errorText));
        return false;
    }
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

// remove, drain and undrain: a POST to the admin API, its answer printed.
int adminRequest(const QString &address, const QByteArray &path, const QJsonObject &body,
                 const QCommandLineParser &parser)
{
    QJsonObject answer;
    if (!adminExchange(address, "POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), parser, answer))
        return Failed;
    if (parser.isSet(QStringLiteral("json")))
        return Granted;
    if (answer.contains(QStringLiteral("draining"))) {
        out() << (answer.value(QStringLiteral("draining")).toBool() ? "draining: no new seats are granted there\n"
                                                                    : "granting seats again\n");
        return Granted;
    }
    const QJsonArray removed = answer.value(QStringLiteral("removed")).toArray();
    out() << LicenseServer::counted(removed.size(), QStringLiteral("lease")) << " removed\n";
    QList<QStringList> rows{{"LEASE", "LICENSE", "IP", "USER", "HOST"}};
    for (const QJsonValue lease : removed) {
        rows << QStringList{lease[QStringLiteral("lease")].toString(), lease[QStringLiteral("license")].toString(),
                            lease[QStringLiteral("ip")].toString(), lease[QStringLiteral("user")].toString(),
                            lease[QStringLiteral("host")].toString()};
    }
    if (!removed.isEmpty())
        printTable(rows);
    for (const QJsonValue node : answer.value(QStringLiteral("forwarded")).toArray()) {
        const QString name = node[QStringLiteral("node")].toString();
        if (node[QStringLiteral("error")].isString())
            out() << "could not ask node " << printable(name) << ": " << printable(node[QStringLiteral("error")]) << '\n';
        else
            out() << "asked node " << printable(name) << " to end "
                  << LicenseServer::counted(node[QStringLiteral("leases")].toInt(), QStringLiteral("lease")) << '\n';
    }
    out().flush();
    return Granted;
}

int remove(const QCommandLineParser &parser)
{
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("remove needs HOST:PORT and one of --lease, --user or --host"));
    QJsonObject body;
    for (const char *selector : {"lease", "user", "host"}) {
        if (parser.isSet(QLatin1String(selector)))
            body.insert(QLatin1String(selector), parser.value(QLatin1String(selector)));
    }
    if (body.size() != 1)
        return fail(QStringLiteral("remove needs exactly one of --lease, --user or --host"));
    if (parser.isSet(QStringLiteral("hold-off"))) {
        bool ok = false;
        const double seconds = parser.value(QStringLiteral("hold-off")).toDouble(&ok);
        if (!ok || !(seconds >= 0 && seconds <= 86400))
            return fail(QStringLiteral("--hold-off takes seconds from 0 to 86400"));
        body.insert(QStringLiteral("holdOff"), seconds);
    }
    return adminRequest(arguments[1], "/admin/leases/remove", body, parser);
}

// The audit trail: GET, with the report's day range.
int audit(const QCommandLineParser &parser)
{
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("audit needs HOST:PORT"));
    const QDate today = QDateTime::currentDateTimeUtc().date();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("from"), parser.isSet(QStringLiteral("from"))
                                                   ? parser.value(QStringLiteral("from"))
                                                   : today.addDays(-29).toString(Qt::ISODate));
    query.addQueryItem(QStringLiteral("to"), parser.isSet(QStringLiteral("to")) ? parser.value(QStringLiteral("to"))
                                                                                : today.toString(Qt::ISODate));
    QJsonObject answer;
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

int drain(const QCommandLineParser &parser, bool draining)
{
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("%1 needs HOST:PORT").arg(draining ? "drain" : "undrain"));
    return adminRequest(arguments[1], draining ? "/admin/drain" : "/admin/undrain", QJsonObject(), parser);
}

// The user this tool runs as, as the system knows them.
QString loginName()
{
    if (const passwd *entry = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nivralic-client"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NIVRALIC_VERSION));
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Takes a seat from a Nivra license server, or checks that one answers.\n"
        "HOST:PORT may be written https://HOST:PORT for a server that speaks TLS.\n"
        "  acquire HOST:PORT PRODUCT VERSION   take a seat and keep it with heartbeats\n"
        "                                      until --hold ends or Ctrl-C; exit 0 granted,\n"
        "                                      2 denied, 1 error; --wait SECONDS waits in\n"
        "                                      line when no seat is free\n"
        "  acquire --server HOST:PORT,HOST:PORT [--resumable] PRODUCT VERSION\n"
        "                                      the same from the first server that answers;\n"
        "                                      --resumable moves the lease to the next one\n"
        "                                      when its connection is lost\n"
        "  status HOST:PORT                    the licenses, their seats and denials, and the\n"
        "                                      clients; exit 0 when the server answers\n"
        "  usage HOST:PORT                     seat-hours, clients, peaks and denials from the\n"
        "                                      usage journal (--from, --to, --license, --by,\n"
        "                                      --csv, --json)\n"
        "  remove HOST:PORT --lease ID|--user NAME|--host NAME --token-file FILE [--hold-off SECONDS]\n"
        "                                      an administrator ends leases (admin API)\n"
        "  drain HOST:PORT --token-file FILE   no new seats are granted there; leases stay\n"
        "  undrain HOST:PORT --token-file FILE seats are granted there again\n"
        "  audit HOST:PORT --token-file FILE   the admin actions kept in the usage journal\n"
        "                                      (--from, --to, --json)"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("acquire, status, usage, remove, drain, undrain or audit"));
    parser.addOptions({{QStringLiteral("token"), QStringLiteral("Session token sent with the request."),
                        QStringLiteral("T"), QStringLiteral("nivralic-client")},
                       {QStringLiteral("hold"), QStringLiteral("Seconds to keep the seat, up to 366 days; default until Ctrl-C."),
                        QStringLiteral("SECONDS")},
                       {QStringLiteral("interval"), QStringLiteral("Seconds between heartbeats, 0.1 to 3600 (default 5); the "
                                                                   "server ends a lease after 10 s without one."),
                        QStringLiteral("SECONDS"), QStringLiteral("5")},
                       {QStringLiteral("wait"), QStringLiteral("With acquire: when no seat is free, wait in line for "
                                                               "one up to this long (the server may cap it)."),
                        QStringLiteral("SECONDS")},
                       {QStringLiteral("server"), QStringLiteral("With acquire: the servers to ask, in order, "
                                                                 "separated by commas (in place of HOST:PORT)."),
                        QStringLiteral("HOST:PORT,...")},
                       {QStringLiteral("resumable"), QStringLiteral("With acquire: when the connection is lost, take "
                                                                    "the same seat over on the next server that answers.")},
                       {QStringLiteral("json"), QStringLiteral("Print the server's JSON answer as it is.")},
                       {QStringLiteral("from"), QStringLiteral("First day of the usage report (default 29 days ago)."),
                        QStringLiteral("YYYY-MM-DD")},
                       {QStringLiteral("to"), QStringLiteral("Last day of the usage report (default today, UTC)."),
                        QStringLiteral("YYYY-MM-DD")},
                       {QStringLiteral("license"), QStringLiteral("Only this license in the usage report."),
                        QStringLiteral("ID")},
                       {QStringLiteral("csv"), QStringLiteral("Print the usage report as CSV.")},
                       {QStringLiteral("user"), QStringLiteral("User name sent with acquire (default: the login name); "
                                                               "with remove: the user whose leases end."),
                        QStringLiteral("NAME"), loginName()},
                       {QStringLiteral("host"), QStringLiteral("Host name sent with acquire (default: this machine's); "
                                                               "with remove: the host whose leases end."),
                        QStringLiteral("NAME"), QSysInfo::machineHostName()},
                       {QStringLiteral("lease"), QStringLiteral("With remove: the id of the lease to end."),
                        QStringLiteral("ID")},
                       {QStringLiteral("hold-off"), QStringLiteral("With remove: seconds the removed holders are denied "
                                                                   "(0 to 86400, default 0)."),
                        QStringLiteral("SECONDS")},
                       {QStringLiteral("by"), QStringLiteral("With usage: seat-hours, peaks and denials per user or "
                                                             "host as well."),
                        QStringLiteral("user|host")},
                       {QStringLiteral("token-file"), QStringLiteral("Admin commands: a file holding the bearer token."),
                        QStringLiteral("FILE")},
                       {QStringLiteral("ca-file"), QStringLiteral("https: the CA certificate (PEM) that issued the "
                                                                  "server's; default the system's."),
                        QStringLiteral("FILE")},
                       {QStringLiteral("cert"), QStringLiteral("https: this client's certificate (PEM), for a server "
                                                               "that asks for one."),
                        QStringLiteral("FILE")},
                       {QStringLiteral("key"), QStringLiteral("https: the private key (PEM) of --cert."),
                        QStringLiteral("FILE")}});
    parser.process(app);
    if (parser.isSet(QStringLiteral("cert")) != parser.isSet(QStringLiteral("key")))
        return fail(QStringLiteral("--cert and --key go together"));
    ServerConnection::setTlsFiles({parser.value(QStringLiteral("ca-file")), parser.value(QStringLiteral("cert")),
                                   parser.value(QStringLiteral("key"))});

    const QString command = parser.positionalArguments().value(0);
    if (command == QLatin1String("acquire"))
        return acquire(parser);
    if (command == QLatin1String("status"))
        return status(parser);
    if (command == QLatin1String("usage"))
        return usage(parser);
    if (command == QLatin1String("remove"))
        return remove(parser);
    if (command == QLatin1String("audit"))
        return audit(parser);
    if (command == QLatin1String("drain") || command == QLatin1String("undrain"))
        return drain(parser, command == QLatin1String("drain"));
    if (command.isEmpty())
        return fail(QStringLiteral("no command given; try --help"));
    return fail(QStringLiteral("unknown command '%1'; try --help").arg(command));
}
