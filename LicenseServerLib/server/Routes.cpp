/*
 * Answers a parsed request by looking its path up in a fixed table and running the handler found
 * there. The handlers are free functions with one signature, and what they answer from comes out
 * of the RouteParts that Routes owns. The address check for status readers runs before the
 * handler, and a path that matches no entry ends in serveNotFound. A handler's result only decides
 * whether a failure line is logged, since by then the handler has done its own answering.
 */
#include "server/Routes.h"

#include "base/LogThrottle.h"
#include "base/Logging.h"
#include "base/Networks.h"
#include "http/HttpConnection.h"
#include "lease/LeaseRequests.h"
#include "lease/LeaseResponses.h"
#include "lease/SeatLender.h"
#include "pages/StaticFiles.h"
#include "pages/UsagePage.h"

namespace LicenseServer {

namespace {

// A handler writes its own answers and returns false, with the reason in
// errorText, when the exchange failed.
using Handler = bool (*)(const HttpRequest &, HttpConnection &, const RouteParts &, QString &errorText);

// Gets the not-found answer by asking the static-file responder for a made-up path, so the
// client's own path goes only into the log. A failed write is dropped here, and callers count the
// request as handled.
void serveNotFound(const HttpRequest &request, HttpConnection &connection)
{
    const HttpRequest notFound(QStringLiteral("GET"), QStringLiteral("/nonexistent/url"), QStringLiteral("1.0"),
                               HttpHeaders(), QByteArray());
    QString errorText;
    respondWithStaticFile(notFound, connection, errorText);
    logInfoPlain(QStringLiteral("Unknown url: ") + clipped(request.path));
}

bool acquire(const HttpRequest &request, HttpConnection &connection, const RouteParts &parts, QString &errorText)
{
    // On the heap because a lease still held after run() outlives this call: the connection then
    // takes the session over as its tenant.
    auto session = std::make_unique<LeaseSession>(connection, parts.lease);
    const LeaseResult result = session->run(request);
    if (result.stillHeld) {
        connection.setTenant(std::move(session));
        return true;
    }
    errorText = result.text;
    if (result.end == LeaseEnd::MalformedAcquire)
        warnOfMalformedRequest(connection.stream().peerText(), QStringLiteral("acquire: ") + result.text);
    // A denial is a finished exchange and counts as success; every other end that no longer holds
    // the lease returns false with its text in errorText.
    return result.end == LeaseEnd::Denied;
}

// A borrowed seat given back before its end, by whoever has its certificate.
bool returnBorrowed(const HttpRequest &request, HttpConnection &connection, const RouteParts &parts,
                    QString &errorText)
{
    // The body is parsed before the lender is looked for, so a malformed request gets 400 even
    // where no seats are lent.
    QString certificate;
    QString problem;
    HttpResponse answer;
    if (!parseReturnRequest(request.body, certificate, problem))
        answer = makeReturnResponse(400, problem);
    else if (!parts.lease.lender)
        answer = makeReturnResponse(404, parts.lease.noBorrowing);
    else if (!parts.lease.lender->giveBack(certificate, problem))
        answer = makeReturnResponse(404, problem);
    else
        answer = makeReturnResponse(200, QStringLiteral("The borrowed seat was given back."));
    // Only a failed write counts as failure: a 400 or 404 that was written returns true and leaves
    // no error line.
    return connection.writeResponse(answer, errorText);
}

bool statusPage(const HttpRequest &, HttpConnection &connection, const RouteParts &parts, QString &errorText)
{
    return respondWithStatusPage(connection, takeStatusSnapshot(parts.status), errorText);
}

bool statusJson(const HttpRequest &, HttpConnection &connection, const RouteParts &parts, QString &errorText)
{
    return respondWithStatusJson(connection, buildStatusData(takeStatusSnapshot(parts.status)), errorText);
}

bool metrics(const HttpRequest &, HttpConnection &connection, const RouteParts &parts, QString &errorText)
{
    return respondWithMetrics(connection, parts.metrics, errorText);
}

// A path with a query: any other path that merely starts with it is unknown.
bool isPathWithQuery(const HttpRequest &request, QLatin1String path)
{
    // The path must already start with the given one, as the prefix match in route() ensures; at()
    // would otherwise read the wrong place or past the end. For "/usage.json", 11 characters long,
    // "/usage.json?a=1" has its '?' at index 11 and passes, while "/usage.jsonx" does not. Equal
    // lengths are settled first, because index 11 does not exist then.
    return request.path.size() == path.size() || request.path.at(path.size()) == QLatin1Char('?');
}

UsageSources usageSources(const RouteParts &parts)
{
    // The store is asked for its licenses at each request, so a report follows a reload. The
    // journal path is empty when the server keeps no journal.
    return {parts.journalPath, parts.status.store.licenses(), parts.workingHours, parts.status.cluster};
}

bool usage(const HttpRequest &request, HttpConnection &connection, const RouteParts &parts, QString &errorText)
{
    if (!isPathWithQuery(request, QLatin1String("/usage.json"))) {
        serveNotFound(request, connection);
        // True, because the request has been answered and logged as unknown; false would add a
        // second line from route().
        return true;
    }
    return respondWithUsage(request, connection, usageSources(parts), errorText);
}

bool sessions(const HttpRequest &request, HttpConnection &connection, const RouteParts &parts, QString &errorText)
{
    if (!isPathWithQuery(request, QLatin1String("/usage/sessions.csv"))) {
        serveNotFound(request, connection);
        return true;
    }
    return respondWithSessions(request, connection, usageSources(parts), parts.nodeName, errorText);
}

bool journalRows(const HttpRequest &request, HttpConnection &connection, const RouteParts &parts, QString &errorText)
{
    if (!isPathWithQuery(request, QLatin1String("/usage/rows"))) {
        serveNotFound(request, connection);
        return true;
    }
    return respondWithJournalRows(request, connection, parts.journalPath, errorText);
}

bool staticFile(const HttpRequest &request, HttpConnection &connection, const RouteParts &, QString &errorText)
{
    return respondWithStaticFile(request, connection, errorText);
}

// Without a token file the admin API does not exist: its paths are unknown.
bool admin(const HttpRequest &request, HttpConnection &connection, const RouteParts &parts, QString &errorText)
{
    if (!parts.admin) {
        serveNotFound(request, connection);
        return true;
    }
    return respondToAdmin(request, connection, parts.admin.get(), errorText);
}

// A failed lease tells its own story in the lease's log lines; a failed
// static file is the client's business.
enum class OnFailure { Log, Quiet };

// What the server knows about its use is for the networks of statusAllow;
// the admin API checks its own networks and tokens.
enum class Access { Anyone, StatusReaders };

struct Route {
    QLatin1String path;
    // When false, the whole path must be equal, query included: "/metrics?a=1" does not match
    // "/metrics". When true, the handler has to judge the rest of the path itself.
    bool isPrefix;
    Handler handler;
    OnFailure onFailure;
    Access access;
};

// Searched from the top, and the first match wins. "/" has to stay an exact match: as a prefix it
// would take every path listed after it.
const Route routes[] = {
    {QLatin1String("/licenses/acquire"), false, acquire, OnFailure::Quiet, Access::Anyone},
    {QLatin1String("/licenses/return"), false, returnBorrowed, OnFailure::Log, Access::Anyone},
    {QLatin1String("/"), false, statusPage, OnFailure::Log, Access::StatusReaders},
    {QLatin1String("/status.json"), false, statusJson, OnFailure::Log, Access::StatusReaders},
    {QLatin1String("/metrics"), false, metrics, OnFailure::Log, Access::StatusReaders},
    {QLatin1String("/usage.json"), true, usage, OnFailure::Log, Access::StatusReaders},
    {QLatin1String("/usage/sessions.csv"), true, sessions, OnFailure::Log, Access::StatusReaders},
    {QLatin1String("/usage/rows"), true, journalRows, OnFailure::Log, Access::StatusReaders},
    {QLatin1String("/static/"), true, staticFile, OnFailure::Quiet, Access::Anyone},
    {QLatin1String("/admin/"), true, admin, OnFailure::Log, Access::Anyone},
};

} // namespace

Routes::Routes(RouteParts parts) : m_parts(std::move(parts)) {}

// When this returns false, the 403 has already been written, so the caller must not answer again.
bool Routes::mayRead(const HttpRequest &request, HttpConnection &connection) const
{
    const QString peer = connection.stream().peerAddress();
    // An empty statusAllow lets every address read.
    if (m_parts.statusAllow.isEmpty() || isInNetworks(peer, m_parts.statusAllow))
        return true;
    QString errorText;
    connection.writeResponse(withPageHeaders(makeResponse(403, QStringLiteral("text/plain"), QStringLiteral("Close"),
                                                          "Forbidden: this address may not read the server's status\n")),
                             errorText);
    // Each refusal is answered, but only some are logged; the next line logged tells how many were
    // skipped, and says nothing of them when the count is 0.
    int suppressed = 0;
    if (m_statusRefusals.mayLog(suppressed))
        logInfoPlain(QStringLiteral("Refused %1 to %2: not in statusAllow%3")
                         .arg(clipped(request.path), peer,
                              suppressed ? QStringLiteral(" (%1 more refused since, not logged)").arg(suppressed) : QString()));
    return false;
}

void Routes::route(const HttpRequest &request, HttpConnection &connection) const
{
    for (const Route &route : routes) {
        if (route.isPrefix ? !request.path.startsWith(route.path) : request.path != route.path)
            continue;
        // Checked before the handler runs, so no status is gathered for a refused address. Such an
        // address asking for "/usage.jsonx" gets 403, not the not-found answer, because the prefix
        // already matched.
        if (route.access == Access::StatusReaders && !mayRead(request, connection))
            return;
        QString errorText;
        // errorText is joined on with + and not passed through arg(), so a percent sign in it is
        // never taken for a placeholder.
        if (!route.handler(request, connection, m_parts, errorText) && route.onFailure == OnFailure::Log)
            logInfoPlain(QStringLiteral("Error processing %1 ").arg(clipped(request.path)) + errorText
                         + QStringLiteral(" (for %1)").arg(connection.stream().peerText()));
        return;
    }
    serveNotFound(request, connection);
}

void warnOfMalformedRequest(const QString &peer, const QString &reason)
{
    // One throttle serves all callers and peers together, so the count of skipped lines may cover
    // several clients.
    static LogThrottle throttle;
    int suppressed = 0;
    if (!throttle.mayLog(suppressed))
        return;
    // noquote() prints characters as they are, so control characters are taken out of the finished
    // line, which covers both the peer and the reason.
    qWarning().noquote() << withoutControls(
        QStringLiteral("Malformed request from %1: %2%3")
            .arg(peer, clipped(reason),
                 suppressed ? QStringLiteral(" (%1 more malformed since, not logged)").arg(suppressed) : QString()));
}

} // namespace LicenseServer
