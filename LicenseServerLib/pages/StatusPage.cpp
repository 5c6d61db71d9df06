#include "pages/StatusPage.h"

#include "cluster/ClusterNode.h"
#include "http/HttpConnection.h"
#include "licenses/LicenseStore.h"
#include "monitoring/ServerMetrics.h"
#include "seats/PolicyFile.h"
#include "seats/SeatPool.h"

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

// One client's row, field by field in the order of the page's columns: the
// JSON and the page are built from the same calls.
template <typename AddField>
void clientFields(const ActiveClient &client, const QDateTime &now, AddField &&add)
{
    QString ip = client.address;
    if (ip.startsWith(QLatin1String("::ffff:")))
        ip = ip.mid(7);
    add("ip", text(ip));
    add("licenseId", text(client.license.id()));
    add("product", text(client.license.product()));
    add("version", text(client.version));
    add("sessionTime", formatDuration(client.sessionStart.secsTo(now)));
    add("user", text(client.user));
    add("host", text(client.host));
    add("leaseId", text(client.leaseId));
    add("certificate", text(client.certificate));
    // Only for the leases that have them: a borrowed seat's end, a seat
    // lingering after its holder gave it back, and the idle time a client told.
    if (client.borrowedUntil.isValid())
        add("borrowedUntil", text(client.borrowedUntil.toString(Qt::ISODate)));
    if (client.lingeringUntil.isValid())
        add("lingeringUntil", text(client.lingeringUntil.toString(Qt::ISODate)));
    if (client.idleSince.isValid())
        add("idle", formatDuration(qMax<qint64>(0, client.idleSince.secsTo(now))));
}

// Sorted by reference, as startedLater orders them, each start read once:
// the list can hold thousands of clients.
std::vector<const ActiveClient *> newestFirst(const QHash<QString, ActiveClient> &clients)
{
    std::vector<std::pair<qint64, const ActiveClient *>> byStart;
    byStart.reserve(static_cast<size_t>(clients.size()));
    for (const ActiveClient &client : clients)
        byStart.emplace_back(client.sessionStart.toMSecsSinceEpoch(), &client);
    std::sort(byStart.begin(), byStart.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<const ActiveClient *> sorted;
    sorted.reserve(byStart.size());
    for (const auto &entry : byStart)
        sorted.push_back(entry.second);
    return sorted;
}

nlohmann::json clientRowsJson(const QHash<QString, ActiveClient> &clients)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    nlohmann::json rows = nlohmann::json::array();
    for (const ActiveClient *client : newestFirst(clients)) {
        nlohmann::json row = nlohmann::json::object();
        clientFields(*client, now, [&row](const char *name, std::string value) { row[name] = std::move(value); });
        rows.push_back(std::move(row));
    }
    return rows;
}

// The days a license has left, in words, and how loudly the page shows them:
// from 30 days before the end as a warning, from 7 days and once ended as
// danger.
void addExpiry(nlohmann::json &object, const LicenseRecord &license, const QDate &today)
{
    const std::optional<qint64> days = license.daysLeft(today);
    if (!days) {
        object["daysLeft"] = nullptr;
        object["daysLeftText"] = "does not expire";
        object["expiryClass"] = "";
        return;
    }
    object["daysLeft"] = *days;
    if (*days < 0)
        object["daysLeftText"] = *days == -1 ? std::string("expired yesterday")
                                              : "expired " + std::to_string(-*days) + " days ago";
    else if (*days == 0)
        object["daysLeftText"] = "last day";
    else
        object["daysLeftText"] = std::to_string(*days) + (*days == 1 ? " day" : " days");
    object["expiryClass"] = *days <= 7 ? "danger" : *days <= 30 ? "warning" : "";
}

// A count of 0 means no limit: the page says so, the data keeps the 0.
// A node-locked license is listed but never served here: it has no free seat.
nlohmann::json licenseObject(const LicenseRecord &license, int clientCount, qint32 seatsInUse, qint64 denials,
                             const QDate &today)
{
    const bool servedHere = !license.isNodelocked();
    const bool unlimited = servedHere && license.count() == 0;
    std::string freeSeats;
    if (!servedHere)
        freeSeats = "0";
    else if (!unlimited)
        freeSeats = std::to_string(std::max(0, license.count() - seatsInUse));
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

// The template engine's constructors, set() and push_back() copy whole
// subtrees; its lists are built in a plain vector and moved in with this.
kainjow::mustache::data listData(kainjow::mustache::list &&elements)
{
    kainjow::mustache::data list(kainjow::mustache::data::type::list);
    // The engine offers no way to move a list in; the vector it holds is its
    // own and not const, so handing it ours is sound.
    const_cast<kainjow::mustache::list &>(list.list_value()).swap(elements);
    return list;
}

// The template engine takes its own data type; mustache escapes every
// {{value}}. Members are moved in through operator[]: each value is built once.
kainjow::mustache::data toMustacheData(const nlohmann::json &value)
{
    using kainjow::mustache::data;
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        data members(data::type::object);
        for (auto it = value.begin(); it != value.end(); ++it)
            members[it.key()] = toMustacheData(it.value());
        return members;
    }
    case nlohmann::json::value_t::array: {
        kainjow::mustache::list elements;
        elements.reserve(value.size());
        for (const auto &element : value)
            elements.push_back(toMustacheData(element));
        return listData(std::move(elements));
    }
    case nlohmann::json::value_t::string:
        return data(value.get_ref<const std::string &>());
    case nlohmann::json::value_t::boolean:
        return data(value.get<bool>());
    case nlohmann::json::value_t::null:
        // Renders as nothing, and opens no section.
        return data(false);
    default:
        return data(value.dump());
    }
}

QByteArray readTemplate()
{
    QFile file(QStringLiteral(":/index.html"));
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "Error opening index.html";
        return QByteArray();
    }
    return file.readAll();
}

constexpr size_t initialPageBytes = 16 * 1024;
constexpr size_t bytesPerClient = 256;

// The same five characters as the engine's own escape, but copying the runs
// between them at once: a page of thousands of clients escapes every value.
std::string htmlEscape(const std::string &value)
{
    std::string escaped;
    escaped.reserve(value.size() + value.size() / 8);
    size_t runStart = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char *entity = nullptr;
        switch (value[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default: continue;
        }
        escaped.append(value, runStart, i - runStart).append(entity);
        runStart = i + 1;
    }
    return escaped.append(value, runStart, std::string::npos);
}

// The template is parsed once per worker thread: rendering keeps state in
// the parsed object, so one object cannot serve two threads at once.
kainjow::mustache::mustache &pageTemplate()
{
    thread_local kainjow::mustache::mustache page = [] {
        kainjow::mustache::mustache parsed(readTemplate().toStdString());
        parsed.set_custom_escape(htmlEscape);
        return parsed;
    }();
    return page;
}

nlohmann::json policyData(const PolicyStatus &policy)
{
    const auto isoTime = [](const QDateTime &time) { return time.isValid() ? nlohmann::json(text(time.toString(Qt::ISODate))) : nlohmann::json(); };
    return {{"file", text(policy.file)},
            {"rules", policy.rules},
            {"digest", text(policy.digest)},
            {"readAt", isoTime(policy.readAt)},
            {"lastError", policy.lastError.isEmpty() ? nlohmann::json() : nlohmann::json(text(policy.lastError))},
            {"lastErrorAt", isoTime(policy.lastErrorAt)}};
}

nlohmann::json waitingData(const std::vector<WaitingEntry> &waiting)
{
    nlohmann::json rows = nlohmann::json::array();
    for (const WaitingEntry &entry : waiting) {
        rows.push_back({{"license", text(entry.license)},
                        {"position", entry.position},
                        {"product", text(entry.product)},
                        {"user", text(entry.user)},
                        {"host", text(entry.host)},
                        {"address", text(entry.address)},
                        {"since", text(entry.since.toString(Qt::ISODate))},
                        {"waited", formatDuration(entry.since.toUTC())}});
    }
    return rows;
}

// Everything the page shows but the client rows: those are thousands, and
// the page builds them in the template engine's own type directly.
nlohmann::json summaryData(const ServerSummary &info, const QHash<QString, ActiveClient> &clients,
                           const QHash<QString, LicenseRecord> &licenses, const StatusExtras &extras)
{
    nlohmann::json data = {{"version", text(info.version)},
                           {"uptime", formatDuration(info.startTime)},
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
                           {"serverId", extras.serverId.isEmpty() ? nlohmann::json() : nlohmann::json(text(extras.serverId))},
                           {"licenseSignatures", {{"checked", !info.licenseKeyIds.isEmpty()}, {"keys", nlohmann::json::array()}}},
                           {"policy", extras.policy ? policyData(*extras.policy) : nlohmann::json()},
                           {"waiting", waitingData(extras.waiting)},
                           {"cluster", extras.cluster ? clusterData(*extras.cluster, licenses) : nlohmann::json()}};

    for (const QString &key : info.licenseKeyIds)
        data["licenseSignatures"]["keys"].push_back(text(key));
    QHash<QString, int> clientsPerLicense;
    for (const ActiveClient &client : clients)
        ++clientsPerLicense[client.license.id()];

    QList<LicenseRecord> sortedLicenses = licenses.values();
    std::sort(sortedLicenses.begin(), sortedLicenses.end(),
              [](const LicenseRecord &a, const LicenseRecord &b) { return a.id() > b.id(); });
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

// From this share of its seats in use a license shows as nearly full; the
// page's script reads it from the page.
constexpr int nearlyFullPercent = 80;

// The page's first section: per license served here, its seats in use out
// of its count as a bar, marked when full or nearly so, with its denials
// since start and its waiters now. Built from the licenses' data, as the
// page's script builds it again from /status.json.
nlohmann::json seatSummaryData(const nlohmann::json &licenses, const std::vector<WaitingEntry> &waiting)
{
    nlohmann::json rows = nlohmann::json::array();
    for (const nlohmann::json &license : licenses) {
        if (!license["servedHere"].get<bool>())
            continue;
        const std::string id = license["id"].get<std::string>();
        const int inUse = license["seatsInUse"].get<int>();
        const int count = std::stoi(license["count"].get<std::string>());
        const bool limited = !license["unlimited"].get<bool>();
        const int percent = limited && count > 0 ? std::min(100, inUse * 100 / count) : 0;
        const bool full = limited && inUse >= count;
        const bool nearlyFull = limited && !full && percent >= nearlyFullPercent;
        const auto waiters = std::count_if(waiting.begin(), waiting.end(),
                                           [&id](const WaitingEntry &entry) { return text(entry.license) == id; });
        rows.push_back({{"id", id},
                        {"product", license["product"]},
                        {"inUse", std::to_string(inUse)},
                        {"countText", license["countText"]},
                        {"percent", std::to_string(percent)},
                        {"barClass", full ? "progress-bar-danger" : nearlyFull ? "progress-bar-warning" : "progress-bar-success"},
                        // None: null, which opens no section; an empty text would.
                        {"state", full ? nlohmann::json("full") : nearlyFull ? nlohmann::json("nearly full") : nlohmann::json()},
                        {"labelClass", full ? "label-danger" : "label-warning"},
                        {"denials", std::to_string(license["denials"].get<qint64>())},
                        {"waiting", std::to_string(waiters)}});
    }
    return rows;
}

} // namespace

std::string formatDuration(qint64 seconds)
{
    constexpr qint64 secondsPerDay = 86400;
    const qint64 days = seconds / secondsPerDay;
    // The clock part counts back from midnight for a start in the future.
    const qint64 clock = ((seconds % secondsPerDay) + secondsPerDay) % secondsPerDay;
    std::string text;
    const auto addPart = [&text](qint64 value, const char *unit) {
        if (value < 1)
            return;
        if (!text.empty())
            text += ", ";
        text.append(std::to_string(value)).append(" ").append(unit);
    };
    addPart(days, "d");
    addPart(clock / 3600, "h");
    addPart(clock % 3600 / 60, "min");
    addPart(clock % 60, "sec");
    return text.empty() ? "just now" : text;
}

std::string formatDuration(const QDateTime &start)
{
    return formatDuration(start.secsTo(QDateTime::currentDateTimeUtc()));
}

nlohmann::json buildStatusData(const ServerSummary &info, const QHash<QString, ActiveClient> &clients,
                               const QHash<QString, LicenseRecord> &licenses, const StatusExtras &extras)
{
    nlohmann::json data = summaryData(info, clients, licenses, extras);
    data["clients"] = clientRowsJson(clients);
    return data;
}

QByteArray renderStatusPage(const StatusSnapshot &snapshot)
{
    using kainjow::mustache::data;
    nlohmann::json summary = summaryData(snapshot.server, snapshot.clients, snapshot.licenses, snapshot.extras);
    summary["seatSummary"] = seatSummaryData(summary["licenses"], snapshot.extras.waiting);
    summary["nearlyFullPercent"] = std::to_string(nearlyFullPercent);
    data values = toMustacheData(summary);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    kainjow::mustache::list rows;
    rows.reserve(static_cast<size_t>(snapshot.clients.size()));
    for (const ActiveClient *client : newestFirst(snapshot.clients)) {
        data row(data::type::object);
        clientFields(*client, now, [&row](const char *name, const std::string &value) { row[name] = data(value); });
        rows.push_back(std::move(row));
    }
    values["clients"] = listData(std::move(rows));

    kainjow::mustache::mustache &page = pageTemplate();
    // Written into one buffer reserved for the page: growing it step by step
    // costs a page of thousands of clients dearly in copies, and pages that
    // are reserved but never written cost nothing.
    QByteArray html;
    html.reserve(static_cast<int>(initialPageBytes + bytesPerClient * static_cast<size_t>(snapshot.clients.size())));
    page.render(values, [&html](const std::string &text) { html.append(text.data(), static_cast<int>(text.size())); });
    if (!page.is_valid()) {
        qDebug() << "Error rendering index.html:" << QString::fromStdString(page.error_message());
        return QByteArray();
    }
    return html;
}

nlohmann::json clusterData(const ClusterView &view, const QHash<QString, LicenseRecord> &licenses)
{
    const std::string state = view.leaseHeld ? "granting" : "not granting: no cluster lease";
    nlohmann::json nodes = nlohmann::json::array();
    bool selfListed = false;
    bool digestsDiffer = false;
    bool policyDigestsDiffer = false;
    for (const ClusterMember &member : view.members) {
        const bool self = member.name == view.nodeName;
        selfListed = selfListed || self;
        digestsDiffer = digestsDiffer || member.licensesDigest != view.ownDigest;
        policyDigestsDiffer = policyDigestsDiffer || member.policyDigest != view.ownPolicyDigest;
        nodes.push_back({{"name", text(member.name)},
                         {"address", text(member.address)},
                         {"version", text(member.version)},
                         {"started", text(member.started)},
                         {"licensesDigest", text(member.licensesDigest)},
                         {"policyDigest", text(member.policyDigest)},
                         {"self", self},
                         {"health", self ? state : "lease alive"}});
    }
    // Without its lease this node is gone from etcd's list; it still shows itself.
    if (!selfListed) {
        nodes.push_back({{"name", text(view.nodeName)}, {"address", ""}, {"version", ""}, {"started", ""},
                         {"licensesDigest", text(view.ownDigest)}, {"policyDigest", text(view.ownPolicyDigest)},
                         {"self", true}, {"health", state}});
    }
    nlohmann::json seats = nlohmann::json::array();
    QStringList ids = licenses.keys();
    ids.sort();
    for (const QString &id : qAsConst(ids)) {
        const LicenseRecord &license = licenses.find(id).value();
        const qint32 count = license.count();
        if (count == 0 || license.isNodelocked())
            continue;
        const int inUse = view.seatsInUse.value(id);
        seats.push_back({{"license", text(id)}, {"count", count}, {"inUse", inUse}, {"free", std::max(0, count - inUse)}});
    }
    nlohmann::json holders = nlohmann::json::array();
    for (const ClusterHolder &holder : view.holders) {
        nlohmann::json row = {{"license", text(holder.license)}, {"node", text(holder.node)},
                              {"client", text(holder.client)}, {"user", text(holder.user)},
                              {"host", text(holder.host)}, {"since", text(holder.since)},
                              {"leaseId", text(holder.leaseId)}};
        // A lent seat stays listed whatever became of the node that lent it.
        if (!holder.borrowedUntil.isEmpty())
            row["borrowedUntil"] = text(holder.borrowedUntil);
        holders.push_back(std::move(row));
    }
    return {{"nodeName", text(view.nodeName)},
            {"holders", holders},
            {"leaseHeld", view.leaseHeld},
            {"state", state},
            {"reachable", view.reachable},
            {"error", text(view.errorText)},
            {"nodes", nodes},
            {"seats", seats},
            {"digestsDiffer", digestsDiffer},
            {"policyDigestsDiffer", policyDigestsDiffer}};
}

StatusSnapshot takeStatusSnapshot(const StatusSources &context)
{
    StatusSnapshot snapshot{context.server, context.registry.clients(), context.store.licenses(), {}};
    StatusExtras &extras = snapshot.extras;
    extras.seatsInUse = context.pool.usage();
    extras.rejectedFiles = context.store.rejectedFiles();
    extras.serverId = context.store.serverId();
    if (context.policyFile)
        extras.policy = context.policyFile->status();
    extras.waiting = context.pool.waiting();
    extras.denialsPerProduct = context.metrics.denialsPerProduct();
    extras.denialsPerLicense = context.metrics.denialsPerLicense();
    if (context.cluster)
        extras.cluster = context.cluster->view();
    return snapshot;
}

nlohmann::json buildStatusData(const StatusSnapshot &snapshot)
{
    return buildStatusData(snapshot.server, snapshot.clients, snapshot.licenses, snapshot.extras);
}

bool respondWithStatusJson(HttpConnection &connection, const nlohmann::json &data, QString &errorText)
{
    const std::string json = data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return connection.writeResponse(withPageHeaders(makeResponse(200, QStringLiteral("application/json"),
                                                                 QStringLiteral("Close"), QByteArray::fromStdString(json))),
                                    errorText);
}

bool respondWithStatusPage(HttpConnection &connection, const StatusSnapshot &snapshot, QString &errorText)
{
    HttpResponse response = withPageHeaders(
        makeResponse(200, QStringLiteral("text/html"), QStringLiteral("Close"), renderStatusPage(snapshot)));
    // The page goes out without Content-Length: closing the connection ends it.
    response.headers.remove(QStringLiteral("Content-Length"));
    if (!connection.writeResponse(response, errorText)) {
        qInfo().noquote() << "Error writing / response to" << connection.stream().peerText();
        return false;
    }
    return true;
}

} // namespace LicenseServer
