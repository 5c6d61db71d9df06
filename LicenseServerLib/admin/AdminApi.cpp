/*
 * Turns one admin request into one JSON reply. respondToAdmin has the address and token checked,
 * act picks the handler by path and method, and each handler returns a status and body that
 * respondToAdmin alone writes out. A removal ends matching leases in the local registry first,
 * then asks the other nodes whose seat records match, through their mailboxes. Such a request
 * arrives in endLeasesForAnotherNode, which shares the local routine but forwards nothing, so a
 * removal cannot circle between nodes. Removals, drain switches and logged refusals all go through
 * audit.
 */
#include "admin/AdminApi.h"

#include "admin/AdminAccess.h"
#include "base/JsonParsing.h"
#include "base/Logging.h"
#include "cluster/ClusterNode.h"
#include "cluster/RemovalMailbox.h"
#include "http/HttpConnection.h"
#include "lease/ClientRegistry.h"
#include "lease/NameHasher.h"
#include "lease/ResumableLeases.h"
#include "seats/HoldOffs.h"
#include "usage/AuditTrail.h"
#include "usage/UsageJournal.h"
#include "usage/UsageReports.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <map>

namespace LicenseServer {

namespace {

// The longest hold-off an administrator can ask for: a day.
constexpr qint64 maxHoldOffSeconds = 86400;
// An audit answer lists at most this many actions; a narrower range shows the rest.
constexpr int maxAuditRows = 10000;

struct AdminAnswer {
    int status;
    QJsonObject body;
};


AdminAnswer failure(int status, const QString &text)
{
    return {status, QJsonObject{{QStringLiteral("error"), text}}};
}

// Who asked: the token's name (empty when refused) and the peer.
struct Actor {
    QString tokenName;
    QString peer;
};

// One admin action, or refusal: a warning line, and a row of the journal's
// audit trail when the journal is on.
void audit(UsageJournal *journal, const Actor &actor, const QString &action, const QString &target,
           const QString &result)
{
    // With token ops and peer P this reads "ops from P"; a refused request has no token name and
    // shows P alone.
    const QString who = actor.tokenName.isEmpty() ? actor.peer : QStringLiteral("%1 from %2").arg(actor.tokenName, actor.peer);
    const QString line = QStringLiteral("Admin %1: %2%3: %4")
                             .arg(who, action, target.isEmpty() ? QString() : QLatin1Char(' ') + target, result);
    // The target can be text the requester chose, such as a path or a host name, so the whole line
    // is cut to 1024 and stripped before it reaches the log.
    qWarning().noquote() << withoutControls(clipped(line, 1024));
    if (!journal)
        return;
    UsageEvent event;
    event.kind = UsageEvent::Kind::AdminAction;
    event.atMs = UsageJournal::nowMs();
    event.user = actor.tokenName;
    event.client = actor.peer;
    event.detail = action;
    // Clipped on its own, because the row is built from the raw arguments and not from the clipped
    // log line.
    event.target = clipped(target);
    event.result = result;
    journal->record(std::move(event));
}

// Whether a lease of leaseId, user and host is one that selector names value.
bool isSelected(const QString &selector, const QString &value, const QString &leaseId, const QString &user,
                const QString &host)
{
    if (selector == QLatin1String("lease"))
        return leaseId == value;
    if (selector == QLatin1String("user"))
        return user == value;
    // Reached only for "host": both places that take in a selector refuse other words beforehand.
    // Lease ids and users must match exactly, while hosts go through sameHost.
    return sameHost(host, value);
}

// One shape for both sources of borrowed seats. The end is passed as text because a cluster record
// already holds it so, while a local lease formats its date first.
QJsonObject keptBorrowedSeat(const QString &lease, const QString &license, const QString &user, const QString &host,
                             const QString &borrowedUntil)
{
    return {{QStringLiteral("lease"), lease},
            {QStringLiteral("license"), license},
            {QStringLiteral("user"), user},
            {QStringLiteral("host"), host},
            {QStringLiteral("borrowedUntil"), borrowedUntil},
            {QStringLiteral("reason"),
             QStringLiteral("A borrowed seat cannot be taken back before its end: its holder may be offline.")}};
}

// The leases held here whose lease id, user or host is value; each ends now,
// and its holder is held off for holdOff seconds. Borrowed seats that match
// stay out until their end, named in kept.
QJsonArray endLeasesHere(const LeaseRemoval &removal, const QString &selector, const QString &value, double holdOff,
                         QJsonArray *kept = nullptr)
{
    QList<ActiveClient> borrowed;
    // The registry applies the selector itself and returns the leases it ended; matching borrowed
    // ones come back through the second argument and are not in that list.
    const QList<ActiveClient> ended = removal.registry.endLeases(
        [&](const ActiveClient &client) { return isSelected(selector, value, client.leaseId, client.user, client.host); },
        &borrowed);
    for (const ActiveClient &client : borrowed) {
        // kept is null when another node asked for the removal; the borrowed seats are then left
        // out there.
        if (kept)
            kept->append(keptBorrowedSeat(client.leaseId, client.license.id(), client.user, client.host,
                                          client.borrowedUntil.toString(Qt::ISODate)));
    }
    // A seat kept for its holder to resume was only revoked: it goes back
    // before the answer says it was removed.
    if (removal.resumables && !ended.isEmpty())
        removal.resumables->giveBackTakenSeats();
    QJsonArray removed;
    // Taken once before the loop, so that every holder of this removal is held off until the same
    // moment. Fractions count: 1.5 s adds 1500 ms.
    const qint64 until = QDateTime::currentMSecsSinceEpoch() + static_cast<qint64>(holdOff * 1000);
    for (const ActiveClient &client : ended) {
        // A hold-off of 0 adds no entry, so the holder may take a seat again at once.
        if (holdOff > 0)
            removal.holdOffs.add(client.address, client.user, client.host, until);
        removed.append(QJsonObject{{QStringLiteral("lease"), client.leaseId},
                                   {QStringLiteral("license"), client.license.id()},
                                   {QStringLiteral("ip"), client.address},
                                   {QStringLiteral("user"), client.user},
                                   {QStringLiteral("host"), client.host}});
    }
    return removed;
}

// In cluster mode: the other nodes whose seat records match, each asked
// through its mailbox to end its leases itself. Lent seats that match belong
// to no node's leases: they join kept, once each.
QJsonArray forwardToHoldingNodes(const AdminParts &parts, const QString &selector, const QString &value, double holdOff,
                                 const Actor &actor, QJsonArray &kept)
{
    QJsonArray forwarded;
    // Without a cluster the empty array makes removeLeases leave "forwarded" out of its answer.
    if (!parts.cluster || !parts.mailbox)
        return forwarded;
    // One copy serves the whole function, so the holders and this node's own name come from the
    // same state.
    const ClusterView view = parts.cluster->view();
    // Starts with the borrowed seats endLeasesHere already listed, since the cluster's records may
    // name the same leases again.
    QSet<QString> keptLeases;
    for (const QJsonValue seat : qAsConst(kept))
        keptLeases.insert(seat[QStringLiteral("lease")].toString());
    // Counts matches per node, so that a node gets one message however many of its leases match.
    // The map also keeps the answer in order of node name.
    std::map<QString, int> perNode;
    for (const ClusterHolder &holder : view.holders) {
        if (!isSelected(selector, value, holder.leaseId, holder.user, holder.host))
            continue;
        // Tested before the node, so that a borrowed seat is reported as kept whichever node its
        // record names, and never counts towards a forwarded removal.
        if (!holder.borrowedUntil.isEmpty()) {
            if (!keptLeases.contains(holder.leaseId)) {
                keptLeases.insert(holder.leaseId);
                kept.append(keptBorrowedSeat(holder.leaseId, holder.license, holder.user, holder.host,
                                             holder.borrowedUntil));
            }
        } else if (holder.node != view.nodeName) {
            // Records of this node are passed over above: endLeasesHere has already dealt with its
            // leases.
            ++perNode[holder.node];
        }
    }
    for (const auto &node : perNode) {
        QString problem;
        // endLeasesForAnotherNode reads these keys by the same names, so change both together. The
        // value goes out as already hidden by removeLeases, and the receiver compares it without
        // hiding it again.
        const bool sent = parts.mailbox->send(node.first,
                                                {{QStringLiteral("selector"), selector},
                                                 {QStringLiteral("value"), value},
                                                 {QStringLiteral("holdOff"), holdOff},
                                                 {QStringLiteral("actor"), QStringLiteral("%1 from %2").arg(actor.tokenName, actor.peer)},
                                                 {QStringLiteral("from"), view.nodeName}},
                                                problem);
        // "leases" is the number of matching records seen here, not a count the other node
        // confirmed.
        QJsonObject entry{{QStringLiteral("node"), node.first}, {QStringLiteral("leases"), node.second}};
        // A node that could not be asked stays in the answer with its reason, and the loop goes on
        // to the next one.
        if (!sent)
            entry.insert(QStringLiteral("error"), problem);
        forwarded.append(entry);
    }
    return forwarded;
}

// Checks the whole request before it ends anything, so a 400 means that no lease was touched. A
// selector that matches nothing is no error: the answer is 200 with an empty "removed".
AdminAnswer removeLeases(const QJsonObject &body, const AdminParts &parts, const Actor &actor)
{
    static const QStringList selectors{QStringLiteral("lease"), QStringLiteral("user"), QStringLiteral("host")};
    QString selector;
    for (const QString &key : selectors) {
        // A value that is empty or no string counts as not given: {"lease": "", "user": "u1"}
        // selects by user, while two filled selectors are refused.
        if (body.value(key).isString() && !body.value(key).toString().isEmpty()) {
            if (!selector.isEmpty())
                return failure(400, QStringLiteral("name one of lease, user or host"));
            selector = key;
        }
    }
    if (selector.isEmpty())
        return failure(400, QStringLiteral("name one of lease, user or host"));
    const QJsonValue holdOffValue = body.value(QStringLiteral("holdOff"));
    // A missing holdOff means 0. One that is no number, such as "60" in quotes, becomes -1 and
    // fails the range check below.
    const double holdOff = holdOffValue.isUndefined() ? 0 : holdOffValue.toDouble(-1);
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    if (!(holdOff >= 0 && holdOff <= maxHoldOffSeconds))
        return failure(400, QStringLiteral("holdOff takes seconds from 0 to %1").arg(maxHoldOffSeconds));

    // Administrators name users and hosts plainly; with hideUserNames the
    // leases know them by their hashes.
    const QString given = body.value(selector).toString();
    // A lease id is compared as given. A name is clipped before it is hidden, since a hash of the
    // cut text is not a cut of the hash.
    const QString value = selector == QLatin1String("lease") ? given : parts.names.hide(clipped(given));
    QJsonArray kept;
    // The local removal has to run first: it fills kept, which forwardToHoldingNodes then reads to
    // avoid naming a borrowed seat twice.
    const QJsonArray removed = endLeasesHere(parts.removal, selector, value, holdOff, &kept);
    const QJsonArray forwarded = forwardToHoldingNodes(parts, selector, value, holdOff, actor, kept);
    QString result = counted(removed.size(), QStringLiteral("lease")) + QStringLiteral(" removed");
    if (!kept.isEmpty())
        result += QStringLiteral(", %1 kept until its end").arg(counted(kept.size(), QStringLiteral("borrowed seat")));
    for (const QJsonValue entry : forwarded)
        result += QStringLiteral(", %1 asked of node %2").arg(entry[QStringLiteral("leases")].toInt()).arg(entry[QStringLiteral("node")].toString());
    // Records value rather than given, so a name that is hidden in the leases is not written
    // plainly here. The entry is made even when nothing matched.
    audit(parts.removal.journal, actor, QStringLiteral("remove"), QStringLiteral("%1 %2, hold-off %3 s").arg(selector, value).arg(holdOff),
          result);
    QJsonObject answer{{QStringLiteral("removed"), removed}};
    // Only when a borrowed seat matched: other answers stay as they were.
    if (!kept.isEmpty())
        answer.insert(QStringLiteral("borrowed"), kept);
    if (!forwarded.isEmpty())
        answer.insert(QStringLiteral("forwarded"), forwarded);
    return {200, answer};
}

// Asking twice is harmless: the flag keeps its value and the second request gets the same answer
// and an audit entry of its own.
AdminAnswer setDraining(bool draining, const AdminParts &parts, const Actor &actor)
{
    // parts is const, but draining is a reference in it, so this sets the flag shared with the
    // rest of the server.
    parts.draining = draining;
    audit(parts.removal.journal, actor, draining ? QStringLiteral("drain") : QStringLiteral("undrain"), QString(),
          draining ? QStringLiteral("new seats are no longer granted here") : QStringLiteral("new seats are granted again"));
    return {200, QJsonObject{{QStringLiteral("draining"), draining}}};
}

// GET /admin/audit?from=YYYY-MM-DD&to=YYYY-MM-DD: the journal's audit trail.
AdminAnswer readAudit(const HttpRequest &request, const UsageJournal *journal)
{
    if (!journal)
        return failure(404, QStringLiteral("the usage journal is off: no audit trail is kept"));
    UsageQuery query;
    QString problem;
    const int mark = request.path.indexOf(QLatin1Char('?'));
    // The path still carries its query; without a '?' an empty query is parsed. What the parser
    // refuses is the caller's mistake (400), a trail that cannot be read is the server's (500).
    if (!parseUsageQuery(mark < 0 ? QString() : request.path.mid(mark + 1), query, problem))
        return failure(400, problem);
    QJsonArray actions;
    const qint64 from = QDateTime(query.from, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    // The end is midnight after the last day, so that day is covered in full: from and to both
    // 2024-03-01 span 24 hours, from 00:00 UTC on the 1st to 00:00 UTC on the 2nd.
    const qint64 to = QDateTime(query.to.addDays(1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    if (!readAuditTrail(journal->path(), from, to, maxAuditRows, actions, problem))
        return failure(500, QStringLiteral("cannot read the audit trail: ") + problem);
    return {200, QJsonObject{{QStringLiteral("actions"), actions}}};
}

// The path is judged before the method, so an unknown path gives 404 whatever the method, and a
// known one with the wrong method 405.
AdminAnswer act(const HttpRequest &request, const AdminParts &parts, const Actor &actor)
{
    const QString path = request.path.section(QLatin1Char('?'), 0, 0);
    const bool get = request.method == QLatin1String("GET");
    if (path == QLatin1String("/admin/audit"))
        return get ? readAudit(request, parts.removal.journal) : failure(405, QStringLiteral("use GET"));
    const bool drain = path == QLatin1String("/admin/drain");
    if (!drain && path != QLatin1String("/admin/undrain") && path != QLatin1String("/admin/leases/remove"))
        return failure(404, QStringLiteral("no such admin path"));
    if (request.method != QLatin1String("POST"))
        return failure(405, QStringLiteral("use POST"));
    // Only drain and undrain get here; they never look at the body, so it may be empty.
    if (path != QLatin1String("/admin/leases/remove"))
        return setDraining(drain, parts, actor);
    QJsonParseError parseError;
    // Of a repeated key the last one counts: {"user": "a", "user": "b"} removes the leases of b.
    const QJsonDocument document = parseJsonDocument(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return failure(400, QStringLiteral("the body is no JSON object"));
    return removeLeases(document.object(), parts, actor);
}

} // namespace

// Has no caller to answer, so a request with an unknown selector or a hold-off out of range is
// dropped without an audit entry. A missing holdOff reads as 0.
void endLeasesForAnotherNode(const LeaseRemoval &removal, const QJsonObject &request)
{
    const QString selector = request.value(QStringLiteral("selector")).toString();
    const double holdOff = request.value(QStringLiteral("holdOff")).toDouble();
    if ((selector != QLatin1String("lease") && selector != QLatin1String("user") && selector != QLatin1String("host"))
        || !(holdOff >= 0 && holdOff <= maxHoldOffSeconds))
        return;
    const QString value = request.value(QStringLiteral("value")).toString();
    const QJsonArray removed = endLeasesHere(removal, selector, value, holdOff);
    // The forwarded actor already names token and peer, so the entry reads like "ops from P from
    // node n1" and leads back to the administrator who asked.
    audit(removal.journal,
          {request.value(QStringLiteral("actor")).toString(),
           QStringLiteral("node ") + request.value(QStringLiteral("from")).toString()},
          QStringLiteral("remove"), QStringLiteral("%1 %2, hold-off %3 s").arg(selector, value).arg(holdOff),
          counted(removed.size(), QStringLiteral("lease")) + QStringLiteral(" removed"));
}

bool respondToAdmin(const HttpRequest &request, HttpConnection &connection, const AdminParts *parts,
                    QString &errorText)
{
    const QString peer = connection.stream().peerText();
    AdminAnswer answer{404, {}};
    if (!parts) {
        answer = failure(404, QStringLiteral("no such path"));
    } else {
        // Nothing of the path is looked at until the verdict is 200, so a refused request gets the
        // same reply for known and unknown paths.
        const AdminAccess::Verdict verdict =
            parts->access.check(connection.stream().peerAddress(), headerValue(request.headers, QStringLiteral("Authorization")));
        if (verdict.status != 200) {
            answer = failure(verdict.status, verdict.status == 403 ? QStringLiteral("not from this address")
                                                                   : QStringLiteral("no valid token"));
            int suppressed = 0;
            // The throttle covers the journal row as well as the log line, since audit writes
            // both. The empty token name makes the entry show the peer alone.
            if (parts->access.refusalLog.mayLog(suppressed))
                audit(parts->removal.journal, {QString(), peer}, QStringLiteral("request refused with %1").arg(verdict.status),
                      clipped(request.path),
                      suppressed ? QStringLiteral("%1 more refused since, not logged").arg(suppressed) : QStringLiteral("refused"));
        } else {
            answer = act(request, *parts, {verdict.tokenName, peer});
        }
    }
    const QByteArray body = QJsonDocument(answer.body).toJson(QJsonDocument::Compact) + '\n';
    // The result tells whether the response was written, not whether the request was allowed: a
    // refusal that goes out counts like any other answer.
    return connection.writeResponse(withPageHeaders(makeResponse(answer.status, QStringLiteral("application/json"),
                                                                 QStringLiteral("Close"), body)),
                                    errorText);
}

} // namespace LicenseServer
