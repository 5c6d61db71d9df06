/*
 * Shows the state of the running server as JSON and as an HTML page. takeStatusSnapshot copies the
 * state out of the server context, buildStatusData turns the copy into one JSON object, and that
 * object is either dumped as it is or converted for the mustache template and rendered. Both
 * answers thus rest on the same keys, and renaming one affects the template as well as JSON
 * readers. The parsed template is kept per thread; the rest works on its arguments.
 */
#include "StatusPage.h"

#include "LicenseStore.h"
#include "SeatPool.h"
#include "ServerContext.h"
#include "ServerMetrics.h"
#include "cluster/ClusterNode.h"
#include "http/HttpConnection.h"

#include <QDebug>
#include <QFile>
#include <QStringList>

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <vector>

namespace LicenseServer {

namespace {

std::string text(const QString &value)
{
    return value.toStdString();
}

// The caller passes one now for the whole list, so session times in different rows are measured
// against the same instant.
nlohmann::json clientObject(const ActiveClient &client, const QDateTime &now)
{
    QString ip = client.address;
    if (ip.startsWith(QLatin1String("::ffff:")))
        ip = ip.mid(7);
    return {{"ip", text(ip)},
            {"licenseId", text(client.license.id())},
            {"product", text(client.license.product())},
            {"version", text(client.version)},
            {"sessionTime", text(formatDuration(client.sessionStart.secsTo(now)))},
            {"user", text(client.user)},
            {"host", text(client.host)},
            {"leaseId", text(client.leaseId)}};
}

// The days a license has left, in words, and how loudly the page shows them:
// from 30 days before the end as a warning, from 7 days and once ended as
// danger.
void addExpiry(nlohmann::json &object, const LicenseRecord &license, const QDate &today)
{
    const std::optional<qint64> days = license.daysLeft(today);
    if (!days) {
        // The keys are set in this case too, so a row has the same shape whether or not its
        // license expires.
        object["daysLeft"] = nullptr;
        object["daysLeftText"] = "does not expire";
        object["expiryClass"] = "";
        return;
    }
    object["daysLeft"] = *days;
    // Days below zero count from the end: -1 gives "expired yesterday", -5 gives "expired 5 days
    // ago".
    if (*days < 0)
        object["daysLeftText"] = *days == -1 ? std::string("expired yesterday")
                                              : "expired " + std::to_string(-*days) + " days ago";
    else if (*days == 0)
        object["daysLeftText"] = "last day";
    else
        object["daysLeftText"] = std::to_string(*days) + (*days == 1 ? " day" : " days");
    // The narrower limit is tested first, since 7 days would also pass the test for 30. So 7 and
    // anything below, negatives included, is danger, 8 to 30 is warning, and 31 has no class.
    object["expiryClass"] = *days <= 7 ? "danger" : *days <= 30 ? "warning" : "";
}

// A count of 0 means no limit: the page says so, the data keeps the 0.
// A node-locked license is listed but never served here: it has no free seat.
nlohmann::json licenseObject(const LicenseRecord &license, int clientCount, qint32 seatsInUse, qint64 denials,
                             const QDate &today)
{
    // Tested before the count, so that a node-locked license with count 0 is not shown as
    // unlimited.
    const bool servedHere = !license.isNodelocked();
    const bool unlimited = servedHere && license.count() == 0;
    // Stays empty for an unlimited license, where no number of free seats exists.
    std::string freeSeats;
    if (!servedHere)
        freeSeats = "0";
    else if (!unlimited)
        freeSeats = std::to_string(std::max(0, license.count() - seatsInUse));
    // count and freeSeats go out as strings, while seatsInUse, denials and clientCount are
    // numbers; readers of the JSON depend on these types.
    nlohmann::json object = {{"id", text(license.id())},
            {"product", text(license.product())},
            {"version", text(license.version())},
            {"count", std::to_string(license.count())},
            {"unlimited", unlimited},
            {"countText", unlimited ? std::string("no limit") : std::to_string(license.count())},
            {"seatsInUse", seatsInUse},
            {"freeSeats", freeSeats},
            {"servedHere", servedHere},
            {"denials", denials},
            {"issueDate", text(isoDateText(license.issueDate()))},
            {"expirationDate", text(isoDateText(license.expirationDate()))},
            {"clientCount", clientCount}};
    addExpiry(object, license, today);
    return object;
}

// The template engine takes its own data type; mustache escapes every {{value}}.
// Its set() and push_back() copy whole subtrees, and its lists copy all their
// elements each time they grow: members and elements are gathered in plain
// containers first, moved in, and copied into the engine's type once.
kainjow::mustache::data toMustacheData(const nlohmann::json &value)
{
    using kainjow::mustache::data;
    // Recurses through objects and arrays; the other types end the recursion.
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        kainjow::mustache::object members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            members.emplace(it.key(), toMustacheData(it.value()));
        return data(members);
    }
    case nlohmann::json::value_t::array: {
        kainjow::mustache::list elements;
        elements.reserve(value.size());
        for (const auto &element : value)
            elements.push_back(toMustacheData(element));
        return data(elements);
    }
    case nlohmann::json::value_t::string:
        return data(value.get_ref<const std::string &>());
    case nlohmann::json::value_t::boolean:
        // Kept as a boolean rather than the word, so that the template can open or skip a section
        // by it.
        return data(value.get<bool>());
    case nlohmann::json::value_t::null:
        // Renders as nothing, and opens no section.
        return data(false);
    default:
        // Numbers end up here and become their JSON text: 12 turns into "12".
        return data(value.dump());
    }
}

// An unreadable resource gives an empty template rather than an error to the caller.
QByteArray readTemplate()
{
    QFile file(QStringLiteral(":/index.html"));
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "Error opening index.html";
        return QByteArray();
    }
    return file.readAll();
}

// Only a first reservation, not a limit: 1000 clients reserve 16384 + 128000 = 144384 bytes, and a
// longer page still grows the buffer.
constexpr size_t initialPageBytes = 16 * 1024;
constexpr size_t bytesPerClient = 128;

// The template is parsed once per worker thread: rendering keeps state in
// the parsed object, so one object cannot serve two threads at once.
kainjow::mustache::mustache &pageTemplate()
{
    // Read and parsed at the first call in a thread, then reused until that thread ends.
    thread_local kainjow::mustache::mustache page(readTemplate().toStdString());
    return page;
}

} // namespace

// Splits the seconds into days and a clock part, then joins the parts that are not zero: 93784
// gives "1 d, 2 h, 3 min, 4 sec" and 3605 gives "1 h, 5 sec".
QString formatDuration(qint64 seconds)
{
    constexpr qint64 secondsPerDay = 86400;
    const qint64 days = seconds / secondsPerDay;
    // The clock part counts back from midnight for a start in the future.
    const qint64 clock = ((seconds % secondsPerDay) + secondsPerDay) % secondsPerDay;
    const qint64 hours = clock / 3600;
    const qint64 minutes = clock % 3600 / 60;
    const qint64 secs = clock % 60;

    QStringList parts;
    if (days >= 1)
        parts << QStringLiteral("%1 d").arg(days);
    if (hours >= 1)
        parts << QStringLiteral("%1 h").arg(hours);
    if (minutes >= 1)
        parts << QStringLiteral("%1 min").arg(minutes);
    if (secs >= 1)
        parts << QStringLiteral("%1 sec").arg(secs);
    return parts.isEmpty() ? QStringLiteral("just now") : parts.join(QStringLiteral(", "));
}

QString formatDuration(const QDateTime &start)
{
    // secsTo compares instants, so start may be in another time zone than UTC.
    return formatDuration(start.secsTo(QDateTime::currentDateTimeUtc()));
}

// Builds the object both answers are made from. Rows are sorted because the hashes have no fixed
// order and would otherwise change places between requests.
nlohmann::json buildStatusData(const ServerInfo &info, const QHash<QString, ActiveClient> &clients,
                               const QHash<QString, LicenseRecord> &licenses, const StatusExtras &extras)
{
    // The lists start as explicit empty arrays: a key that got no rows then reads as [] and not as
    // null. Outside a cluster the cluster key is null, which closes its section in the template.
    nlohmann::json data = {{"version", text(info.version)},
                           {"uptime", text(formatDuration(info.startTime))},
                           {"configFile", text(info.configFile)},
                           {"licenseDirectory", text(info.licenseDirectory)},
                           {"host", text(info.host.toString())},
                           {"port", std::to_string(info.port)},
                           {"runtime_hosts", nlohmann::json::array()},
                           {"runtime_host_entries", nlohmann::json::array()},
                           {"clients", nlohmann::json::array()},
                           {"licenses", nlohmann::json::array()},
                           {"rejectedFiles", nlohmann::json::array()},
                           {"denials", nlohmann::json::array()},
                           {"usageJournal", info.usageJournal},
                           {"cluster", extras.cluster ? clusterData(*extras.cluster, licenses) : nlohmann::json()}};

    // Sorted by reference: the list can hold thousands of clients.
    std::vector<const ActiveClient *> sortedClients;
    // The pointers refer to records inside clients, which must not change while they are in use.
    sortedClients.reserve(static_cast<size_t>(clients.size()));
    for (const ActiveClient &client : clients)
        sortedClients.push_back(&client);
    std::sort(sortedClients.begin(), sortedClients.end(),
              [](const ActiveClient *a, const ActiveClient *b) { return startedLater(*a, *b); });
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QHash<QString, int> clientsPerLicense;
    nlohmann::json &clientRows = data["clients"];
    for (const ActiveClient *client : sortedClients) {
        clientRows.push_back(clientObject(*client, now));
        // Counted during this pass, so it has to finish before the license rows below read the
        // counts. A license seen for the first time starts at 0.
        ++clientsPerLicense[client->license.id()];
    }

    QList<LicenseRecord> sortedLicenses = licenses.values();
    // Descending by id.
    std::sort(sortedLicenses.begin(), sortedLicenses.end(),
              [](const LicenseRecord &a, const LicenseRecord &b) { return a.id() > b.id(); });
    // The local calendar day, taken once, so that the licenses are all judged by the same date
    // even if midnight passes meanwhile.
    const QDate today = QDate::currentDate();
    for (const LicenseRecord &license : qAsConst(sortedLicenses))
        data["licenses"].push_back(
            licenseObject(license, clientsPerLicense.value(license.id()), extras.seatsInUse.value(license.id()),
                          extras.denialsPerLicense.value(license.id()), today));
    for (const RejectedFile &file : extras.rejectedFiles)
        data["rejectedFiles"].push_back({{"file", text(file.fileName)}, {"reason", text(file.reason)}});
    QStringList deniedProducts = extras.denialsPerProduct.keys();
    deniedProducts.sort();
    for (const QString &product : qAsConst(deniedProducts))
        data["denials"].push_back({{"product", text(product)}, {"count", extras.denialsPerProduct.value(product)}});

    // The template marks the loopback entry; mustache has no comparisons, so
    // each host also comes as an object with a flag.
    for (const QHostAddress &address : info.runtimeHosts) {
        const std::string addressText = text(address.toString());
        data["runtime_hosts"].push_back(addressText);
        data["runtime_host_entries"].push_back({{"address", addressText}, {"isLocalHost", addressText == "127.0.0.1"}});
    }
    return data;
}

// Expects data from buildStatusData: the object is const, so looking up a missing "clients" key
// would not create it but be undefined behaviour.
QByteArray renderStatusPage(const nlohmann::json &data)
{
    kainjow::mustache::mustache &page = pageTemplate();
    // Written into one buffer sized for the page: growing a stream step by
    // step costs a page of thousands of clients dearly in large allocations.
    std::string html;
    html.reserve(initialPageBytes + bytesPerClient * data["clients"].size());
    page.render(toMustacheData(data), [&html](const std::string &text) { html += text; });
    // Checked after rendering, which covers errors in parsing the template as well. The caller
    // then gets an empty page body.
    if (!page.is_valid()) {
        qDebug() << "Error rendering index.html:" << QString::fromStdString(page.error_message());
        return QByteArray();
    }
    return QByteArray::fromStdString(html);
}

// Combines the cluster's view with the licenses loaded here. Seats are listed for local licenses
// only, while nodes and holders follow the view in its own order.
nlohmann::json clusterData(const ClusterView &view, const QHash<QString, LicenseRecord> &licenses)
{
    const std::string state = view.leaseHeld ? "granting" : "not granting: no cluster lease";
    nlohmann::json nodes = nlohmann::json::array();
    bool selfListed = false;
    bool digestsDiffer = false;
    for (const ClusterMember &member : view.members) {
        const bool self = member.name == view.nodeName;
        selfListed = selfListed || self;
        // One member with another digest than this node's is enough to set the flag, and it stays
        // set for the rest of the loop.
        digestsDiffer = digestsDiffer || member.licensesDigest != view.ownDigest;
        nodes.push_back({{"name", text(member.name)},
                         {"address", text(member.address)},
                         {"version", text(member.version)},
                         {"started", text(member.started)},
                         {"licensesDigest", text(member.licensesDigest)},
                         {"self", self},
                         {"health", self ? state : "lease alive"}});
    }
    // Without its lease this node is gone from etcd's list; it still shows itself.
    if (!selfListed) {
        nodes.push_back({{"name", text(view.nodeName)}, {"address", ""}, {"version", ""}, {"started", ""},
                         {"licensesDigest", text(view.ownDigest)}, {"self", true}, {"health", state}});
    }
    nlohmann::json seats = nlohmann::json::array();
    QStringList ids = licenses.keys();
    ids.sort();
    for (const QString &id : qAsConst(ids)) {
        // The id comes from the keys of this same hash, so find cannot miss.
        const LicenseRecord &license = licenses.find(id).value();
        const qint32 count = license.count();
        // Without a limit, or without seats served from here, there is no free count to show.
        if (count == 0 || license.isNodelocked())
            continue;
        // A license with no entry in the view counts as 0 in use.
        const int inUse = view.seatsInUse.value(id);
        // With count 10 and 12 in use, free is 0.
        seats.push_back({{"license", text(id)}, {"count", count}, {"inUse", inUse}, {"free", std::max(0, count - inUse)}});
    }
    nlohmann::json holders = nlohmann::json::array();
    for (const ClusterHolder &holder : view.holders) {
        holders.push_back({{"license", text(holder.license)}, {"node", text(holder.node)}, {"client", text(holder.client)},
                           {"user", text(holder.user)}, {"host", text(holder.host)}, {"since", text(holder.since)},
                           {"leaseId", text(holder.leaseId)}});
    }
    return {{"nodeName", text(view.nodeName)},
            {"holders", holders},
            {"leaseHeld", view.leaseHeld},
            {"state", state},
            {"reachable", view.reachable},
            {"error", text(view.errorText)},
            {"nodes", nodes},
            {"seats", seats},
            {"digestsDiffer", digestsDiffer}};
}

StatusSnapshot takeStatusSnapshot(const ServerContext &context)
{
    // Filled by position, so the order must match the members of StatusSnapshot; extras starts
    // empty and is completed below.
    StatusSnapshot snapshot{context.info, context.registry.clients(), context.store.licenses(), {}};
    StatusExtras &extras = snapshot.extras;
    extras.seatsInUse = context.pool.usage();
    extras.rejectedFiles = context.store.rejectedFiles();
    extras.denialsPerProduct = context.metrics.denialsPerProduct();
    extras.denialsPerLicense = context.metrics.denialsPerLicense();
    // The pointer is null on a machine outside a cluster; extras.cluster then stays unset.
    if (context.cluster)
        extras.cluster = context.cluster->view();
    return snapshot;
}

nlohmann::json buildStatusData(const StatusSnapshot &snapshot)
{
    return buildStatusData(snapshot.info, snapshot.clients, snapshot.licenses, snapshot.extras);
}

bool respondWithStatusJson(HttpConnection &connection, const nlohmann::json &data, QString &errorText)
{
    // Text that is not valid UTF-8 gets the replacement character; with the default handler dump
    // would throw and no answer would be sent.
    const std::string json = data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return connection.writeResponse(makeResponse(200, QStringLiteral("application/json"), QStringLiteral("Close"),
                                                 QByteArray::fromStdString(json)),
                                    errorText);
}

bool respondWithStatusPage(HttpConnection &connection, const nlohmann::json &data, QString &errorText)
{
    // "Close" has to stay as long as the length header is removed: a client could not tell the end
    // of the page on a connection kept open.
    HttpResponse response =
        makeResponse(200, QStringLiteral("text/html"), QStringLiteral("Close"), renderStatusPage(data));
    // The page goes out without Content-Length: closing the connection ends it.
    response.headers.remove(QStringLiteral("Content-Length"));
    if (!connection.writeResponse(response, errorText)) {
        qInfo().noquote() << "Error writing / response to" << connection.stream().peerText();
        return false;
    }
    return true;
}

} // namespace LicenseServer
