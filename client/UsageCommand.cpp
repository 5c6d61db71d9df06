// usage: seat-hours, clients, users, hosts, peaks and denials from the usage
// journal.
#include "Commands.h"
#include "Output.h"
#include "ServerConnection.h"
#include "base/Csv.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <cstdio>
#include <map>

namespace {

// Seat-hours, distinct clients, users and hosts, and peaks per license, then
// denials per day; with --csv one "record,day,name,value" row each.
void printUsage(const QJsonObject &report, bool csv)
{
    // Table rows and CSV rows are built side by side in one pass over the report, and only at the
    // end does csv decide which set is printed. A figure added to one form has to be added to the
    // other by hand.
    QList<QStringList> licenses{{"LICENSE", "SEAT-HOURS", "CLIENTS", "USERS", "HOSTS", "PEAK", "PEAK DAY"}};
    QStringList csvRows{QStringLiteral("record,day,name,value")};
    // For ids, products and names, which are free text; days and numbers go into the CSV rows as
    // they are.
    const auto quoted = [](const QString &text) { return QString::fromUtf8(LicenseServer::csvText(text)); };
    for (const QJsonValue license : report.value(QStringLiteral("licenses")).toArray()) {
        const QString id = license[QStringLiteral("id")].toString();
        int peak = 0;
        QString peakDay;
        for (const QJsonValue day : license[QStringLiteral("peakPerDay")].toArray()) {
            csvRows << QStringLiteral("peak,%1,%2,%3").arg(day[QStringLiteral("day")].toString(), quoted(id)).arg(day[QStringLiteral("peak")].toInt());
            // Strictly greater, so the first of equal days is kept: peaks of 3, 5 and 5 name the
            // second day. When no day is above 0, the peak stays 0 and its day empty.
            if (day[QStringLiteral("peak")].toInt() > peak) {
                peak = day[QStringLiteral("peak")].toInt();
                peakDay = day[QStringLiteral("day")].toString();
            }
        }
        const QString seatHours = QString::number(license[QStringLiteral("seatHours")].toDouble(), 'f', 2);
        const QString clients = QString::number(license[QStringLiteral("distinctClients")].toInt());
        const QString users = QString::number(license[QStringLiteral("distinctUsers")].toInt());
        const QString hosts = QString::number(license[QStringLiteral("distinctHosts")].toInt());
        // These are totals for the whole range, so the day field stays empty. Both values go in
        // through one arg call, which leaves a \"%2\" inside an id as it is instead of filling it.
        csvRows << QStringLiteral("seat_hours,,%1,%2").arg(quoted(id), seatHours)
                << QStringLiteral("clients,,%1,%2").arg(quoted(id), clients)
                << QStringLiteral("users,,%1,%2").arg(quoted(id), users)
                << QStringLiteral("hosts,,%1,%2").arg(quoted(id), hosts);
        licenses << QStringList{id, seatHours, clients, users, hosts, QString::number(peak), peakDay};
    }
    QList<QStringList> denials{{"DAY", "PRODUCT", "DENIALS"}};
    for (const QJsonValue denial : report.value(QStringLiteral("denialsPerDay")).toArray()) {
        const QString day = denial[QStringLiteral("day")].toString();
        const QString product = denial[QStringLiteral("product")].toString();
        // Read as a double and kept in 64 bits, because toInt() gives 0 for a number beyond the
        // range of int.
        const QString count = QString::number(static_cast<qint64>(denial[QStringLiteral("count")].toDouble()));
        csvRows << QStringLiteral("denials,%1,%2,%3").arg(day, quoted(product), count);
        denials << QStringList{day, product, count};
    }
    // Names what the breakdown is by, and is empty when the report has none; the table is then
    // skipped below.
    const QString by = report.value(QStringLiteral("by")).toString();
    QList<QStringList> breakdown{{by.toUpper(), "SEAT-HOURS", "PEAK", "DENIALS"}};
    for (const QJsonValue row : report.value(QStringLiteral("breakdown")).toArray()) {
        const QString name = row[QStringLiteral("name")].toString();
        const QString seatHours = QString::number(row[QStringLiteral("seatHours")].toDouble(), 'f', 2);
        const QString peak = QString::number(row[QStringLiteral("peak")].toInt());
        const QString denialCount = QString::number(static_cast<qint64>(row[QStringLiteral("denials")].toDouble()));
        // The grouping becomes part of the record name: by \"user\", a name \"ann\" with 12.5
        // seat-hours gives a user_seat_hours record of 12.50.
        csvRows << QStringLiteral("%1_seat_hours,,%2,%3").arg(by, quoted(name), seatHours)
                << QStringLiteral("%1_peak,,%2,%3").arg(by, quoted(name), peak)
                << QStringLiteral("%1_denials,,%2,%3").arg(by, quoted(name), denialCount);
        // The placeholder is for readers of the table only; the CSV rows keep the empty name.
        breakdown << QStringList{name.isEmpty() ? QStringLiteral("(none named)") : name, seatHours, peak, denialCount};
    }
    if (csv) {
        // Applied to the finished row, so a line feed inside a name becomes '?' and each record
        // stays on one line.
        for (const QString &row : qAsConst(csvRows))
            out() << printable(row) << '\n';
    } else {
        out() << "Usage from " << printable(report.value(QStringLiteral("from"))) << " to "
              << printable(report.value(QStringLiteral("to"))) << ", "
              << report.value(QStringLiteral("distinctClients")).toInt() << " distinct clients, "
              << report.value(QStringLiteral("distinctUsers")).toInt() << " users, "
              << report.value(QStringLiteral("distinctHosts")).toInt() << " hosts\n\n";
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

// --wide: one CSV row per day, a column for each license's peak and each
// product's denials, for a spreadsheet's chart.
void printWideUsage(const QJsonObject &report)
{
    const auto quoted = [](const QString &text) { return QString::fromUtf8(LicenseServer::csvText(text)); };
    QStringList columns{QStringLiteral("day")};
    // Holds only the values the report has; the gaps are filled with 0 when the rows are written.
    std::map<QString, std::map<QString, QString>> days; // day, column, value
    // The range is the one the server reports, not the one asked for on the command line.
    const QDate from = QDate::fromString(report.value(QStringLiteral("from")).toString(), Qt::ISODate);
    const QDate to = QDate::fromString(report.value(QStringLiteral("to")).toString(), Qt::ISODate);
    for (const QJsonValue license : report.value(QStringLiteral("licenses")).toArray()) {
        // The suffix keeps a license and a product of the same name apart, as in \"cad peak\" and
        // \"cad denials\". The column text is also the key into days.
        const QString column = license[QStringLiteral("id")].toString() + QStringLiteral(" peak");
        columns << column;
        for (const QJsonValue day : license[QStringLiteral("peakPerDay")].toArray())
            days[day[QStringLiteral("day")].toString()][column] = QString::number(day[QStringLiteral("peak")].toInt());
    }
    // Collected apart so that the denial columns follow all the peak columns. A product comes up
    // once for each day it was denied, hence the check before adding it.
    QStringList denialColumns;
    for (const QJsonValue denial : report.value(QStringLiteral("denialsPerDay")).toArray()) {
        const QString column = denial[QStringLiteral("product")].toString() + QStringLiteral(" denials");
        if (!denialColumns.contains(column))
            denialColumns << column;
        days[denial[QStringLiteral("day")].toString()][column] =
            QString::number(static_cast<qint64>(denial[QStringLiteral("count")].toDouble()));
    }
    columns << denialColumns;
    QStringList header;
    // Only the header is quoted. columns keeps the plain texts, because the rows below look their
    // values up by them.
    for (const QString &column : qAsConst(columns))
        header << (column == QLatin1String("day") ? column : quoted(column));
    out() << printable(header.join(QLatin1Char(','))) << '\n';
    // Writes a row for each day from first to last, also for days without data, so a chart has no
    // holes: a range ending 2 days after its start gives 3 rows. isValid() is needed because two
    // unreadable dates are both null and compare equal, and addDays leaves a null date null, so
    // the loop would not end.
    for (QDate day = from; day.isValid() && day <= to; day = day.addDays(1)) {
        const std::map<QString, QString> &values = days[day.toString(Qt::ISODate)];
        QStringList row{day.toString(Qt::ISODate)};
        // Starts at 1 because column 0 is the day itself, already in the row.
        for (int i = 1; i < columns.size(); ++i) {
            const auto value = values.find(columns[i]);
            row << (value == values.end() ? QStringLiteral("0") : value->second);
        }
        out() << row.join(QLatin1Char(',')) << '\n';
    }
    out().flush();
}

QString hoursText(const QJsonValue &hours)
{
    return QString::number(hours.toDouble(), 'f', 2) + QStringLiteral(" h");
}

// The share is a fraction: 0.734 becomes \"73.4 %\". A JSON null, a share the server gives no
// figure for, becomes \"-\", so it is not mistaken for 0.
QString percentText(const QJsonValue &share)
{
    return share.isNull() ? QStringLiteral("-") : QString::number(share.toDouble() * 100, 'f', 1) + QStringLiteral(" %");
}

// --what-if: per license, how many seats it needed and what other counts
// would have done.
void printWhatIf(const QJsonObject &report)
{
    out() << "Seats needed from " << printable(report.value(QStringLiteral("from"))) << " to "
          << printable(report.value(QStringLiteral("to"))) << '\n';
    for (const QJsonValue license : report.value(QStringLiteral("licenses")).toArray()) {
        const QJsonValue peak = license[QStringLiteral("peak")];
        out() << '\n' << printable(license[QStringLiteral("id")]) << ": peak " << peak[QStringLiteral("seats")].toInt()
              << " seats";
        // Without a time for the peak, neither the moment nor the hours spent at it are printed.
        if (!peak[QStringLiteral("at")].isNull())
            out() << " at " << printable(peak[QStringLiteral("at")]) << " (" << hoursText(peak[QStringLiteral("hoursAtPeak")])
                  << " at it)";
        if (!license[QStringLiteral("hoursAtFull")].isNull())
            out() << ", " << hoursText(license[QStringLiteral("hoursAtFull")]) << " at full";
        out() << '\n';
        const QJsonValue utilisation = license[QStringLiteral("utilisation")];
        // This line appears only for a license whose utilisation came as an object.
        if (utilisation.isObject()) {
            out() << "  utilisation of " << utilisation[QStringLiteral("seats")].toInt() << " seats: "
                  << percentText(utilisation[QStringLiteral("overall")]) << " overall, "
                  << percentText(utilisation[QStringLiteral("workingHours")]) << " in working hours ("
                  << printable(utilisation[QStringLiteral("workingHoursText")]) << ")\n";
        }
        const QJsonValue denied = license[QStringLiteral("deniedDemand")];
        const QJsonValue whatIf = license[QStringLiteral("whatIf")];
        // Both objects are needed for the rest, so a license lacking either gets one line and the
        // loop goes on to the next.
        if (!denied.isObject() || !whatIf.isObject()) {
            out() << "  not loaded now: no count to replay against\n";
            continue;
        }
        out() << "  denied demand: " << denied[QStringLiteral("denials")].toInt() << " denials, "
              << denied[QStringLiteral("waits")].toInt() << " waits, " << denied[QStringLiteral("distinctUsersDenied")].toInt()
              << " users denied\n";
        // The two leading spaces here and in the cells below indent the table under its license;
        // printTable strips spaces only from the end of a line.
        QList<QStringList> outcomes{{"  SEATS", "SERVED AT ONCE", "DENIED", "WAITED", "LONGEST WAIT"}};
        for (const QJsonValue outcome : whatIf[QStringLiteral("outcomes")].toArray()) {
            outcomes << QStringList{QStringLiteral("  %1").arg(outcome[QStringLiteral("seats")].toInt()),
                                    QString::number(outcome[QStringLiteral("servedAtOnce")].toInt()),
                                    QString::number(outcome[QStringLiteral("denied")].toInt()),
                                    QString::number(outcome[QStringLiteral("waited")].toInt()),
                                    QString::number(outcome[QStringLiteral("longestWaitSeconds")].toDouble(), 'f', 1)
                                        + QStringLiteral(" s")};
        }
        printTable(outcomes);
        out() << "  " << printable(whatIf[QStringLiteral("advice")]) << '\n';
    }
    out().flush();
}

// In a cluster, the members whose journals are missing from a report.
void warnOfSilentNodes(const QStringList &silent)
{
    // Goes to standard error, so JSON or CSV on standard output can still be read by a program.
    for (const QString &node : silent)
        warn(QStringLiteral("not in this report: node %1, which did not answer").arg(node));
}

// Gives one \"name (error)\" text for each node not marked as answered. A report without nodes
// gives an empty list and so no warnings.
QStringList silentNodes(const QJsonObject &report)
{
    QStringList silent;
    for (const QJsonValue node : report.value(QStringLiteral("nodes")).toArray()) {
        if (!node[QStringLiteral("answered")].toBool())
            silent << node[QStringLiteral("name")].toString() + QStringLiteral(" (") + node[QStringLiteral("error")].toString()
                    + QLatin1Char(')');
    }
    return silent;
}

// --sessions: the server's CSV of sessions, written out as it comes.
int printSessions(const QString &address, QUrlQuery query)
{
    ServerConnection connection;
    QString errorText;
    if (!connection.connectTo(address, errorText))
        return fail(errorText);
    ServerConnection::Response response;
    // Writes the bytes straight to stdout, past the stream of out(). A short write returns false,
    // which makes download stop and report that the output cannot be written.
    const auto write = [](const QByteArray &piece) {
        return std::fwrite(piece.constData(), 1, static_cast<size_t>(piece.size()), stdout) == size_t(piece.size());
    };
    // The encoded form keeps a space typed in an option from breaking the request line, where
    // spaces separate the parts.
    const QByteArray path = "/usage/sessions.csv?" + query.toString(QUrl::FullyEncoded).toUtf8();
    const bool whole = connection.download(path, response, write, errorText);
    // Pushes out the rows received so far before any message about them, also when the download
    // broke off halfway.
    std::fflush(stdout);
    if (!whole)
        return fail(QStringLiteral("the sessions from %1 did not come whole: %2").arg(address, errorText));
    // HTTP header names ignore case, so the names are compared that way instead of looked up in
    // the hash. The header's whole value becomes a single warning.
    for (auto header = response.headers.cbegin(); header != response.headers.cend(); ++header) {
        if (header.key().compare(QLatin1String("Nivralic-Nodes-Not-Answering"), Qt::CaseInsensitive) == 0)
            warnOfSilentNodes({header.value()});
    }
    // download also returns true for an error answer, with its body in response. A body that is
    // not JSON parses to an empty object, and the fallback text with the status is used.
    if (response.status != 200) {
        const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
        return fail(answer.value(QStringLiteral("error")).toString(QStringLiteral("%1 answered %2").arg(address).arg(response.status)));
    }
    return std::fflush(stdout) == 0 ? Granted : fail(QStringLiteral("cannot write the output"));
}

} // namespace

QUrlQuery dayRange(const QCommandLineParser &parser)
{
    // The default start is 29 days back because both ends count: today and the 29 days before it
    // make 30. A day given as an option is passed on as typed.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("from"), parser.isSet(QStringLiteral("from")) ? parser.value(QStringLiteral("from"))
                                                                                    : today.addDays(-29).toString(Qt::ISODate));
    query.addQueryItem(QStringLiteral("to"), parser.isSet(QStringLiteral("to")) ? parser.value(QStringLiteral("to"))
                                                                                : today.toString(Qt::ISODate));
    return query;
}

// Builds the query, fetches the report, checks it, warns of silent nodes and then prints it in one
// of five forms. --sessions leaves early, since its answer is a stream of CSV and not a JSON
// report.
int usageCommand(const QCommandLineParser &parser)
{
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("usage needs HOST:PORT"));
    QUrlQuery query = dayRange(parser);
    if (parser.isSet(QStringLiteral("license")))
        query.addQueryItem(QStringLiteral("license"), parser.value(QStringLiteral("license")));
    // Comes before --by is added, so that option has no effect on the list of sessions.
    if (parser.isSet(QStringLiteral("sessions")))
        return printSessions(arguments[1], query);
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
    // Parsed before the status is checked, because an error answer may carry its reason as JSON
    // too; a body that is no object gives an empty one and the default text.
    const QJsonObject report = document.object();
    if (response.status != 200)
        return fail(report.value(QStringLiteral("error")).toString(QStringLiteral("the server answered %1").arg(response.status)));
    // Catches a 200 from something that is not a license server, such as a web page, and quotes
    // the start of what it sent.
    if (!document.isObject() || !report.value(QStringLiteral("licenses")).isArray())
        return fail(QStringLiteral("%1 answered with no usage report: %2").arg(arguments[1], received(response)));
    warnOfSilentNodes(silentNodes(report));
    // The order decides when several are given: --json wins over --what-if, that over --wide, and
    // --csv counts only when none of them is set.
    if (parser.isSet(QStringLiteral("json")))
        out() << response.body << Qt::flush;
    else if (parser.isSet(QStringLiteral("what-if")))
        printWhatIf(report);
    else if (parser.isSet(QStringLiteral("wide")))
        printWideUsage(report);
    else
        printUsage(report, parser.isSet(QStringLiteral("csv")));
    return Granted;
}

