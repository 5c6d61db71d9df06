#include "pages/UsagePage.h"

#include "cluster/ClusterReports.h"
#include "http/HttpConnection.h"
#include "usage/UsageJournal.h"
#include "usage/UsageReports.h"

#include <malloc.h>

#include <QRegularExpression>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace LicenseServer {

namespace {

// Reports read the whole range of the journal: a few at once keep the
// daemon's memory and the disk's time bounded; the others wait briefly.
class ReportGate {
public:
    static constexpr int maxRunning = 2;
    static constexpr int maxWaitMs = 5000;

    bool enter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_free.wait_for(lock, std::chrono::milliseconds(maxWaitMs), [this] { return m_running < maxRunning; }))
            return false;
        ++m_running;
        return true;
    }

    void leave()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            --m_running;
        }
        m_free.notify_one();
        // A report's memory is freed in its worker thread's malloc arena,
        // which would otherwise keep it for good.
        ::malloc_trim(0);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    int m_running = 0;
};

ReportGate &reportGate()
{
    static ReportGate gate;
    return gate;
}

bool respondWithError(HttpConnection &connection, int status, const QString &problem, QString &errorText)
{
    const nlohmann::json body = {{"error", problem.toStdString()}};
    const std::string text = body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return connection.writeResponse(
        withPageHeaders(makeResponse(status, QStringLiteral("application/json"), QStringLiteral("Close"),
                                     QByteArray::fromStdString(text))),
        errorText);
}

// Whether an answer waits for room among the reports being made. A
// member's rows for another's report do not: they are read as they are sent,
// and two nodes making reports of each other at once must not wait on each
// other.
enum class Gate { Wait, Pass };

// What every usage answer checks first: that the journal is on, that the
// query reads, and that there is room for one more report now; then body
// answers, with the query.
template <typename Body>
bool respondWithReport(const HttpRequest &request, HttpConnection &connection, const QString &databasePath,
                       QString &errorText, Body body, Gate gating = Gate::Wait)
{
    if (databasePath.isEmpty()) {
        return respondWithError(connection, 404,
                                QStringLiteral("The usage journal is off: set usageDatabase in the configuration"),
                                errorText);
    }
    const int question = request.path.indexOf(QLatin1Char('?'));
    UsageQuery query;
    QString problem;
    if (!parseUsageQuery(question < 0 ? QString() : request.path.mid(question + 1), query, problem))
        return respondWithError(connection, 400, problem, errorText);
    if (gating == Gate::Pass)
        return body(query);
    ReportGate &gate = reportGate();
    if (!gate.enter()) {
        return respondWithError(connection, 503,
                                QStringLiteral("Too many usage reports are being made at once; try again in a few seconds"),
                                errorText);
    }
    const std::unique_ptr<ReportGate, void (*)(ReportGate *)> leave(&gate, [](ReportGate *g) { g->leave(); });
    return body(query);
}

// The journal a report reads: this node's, or in a cluster (unless the query
// keeps to this node) the members' rows put together in merged, with nodes
// naming each member and whether it answered (null outside a cluster).
struct ReportJournal {
    MergedJournal merged;
    nlohmann::json nodes;
    QString path;
};

bool putTogether(const UsageSources &sources, const UsageQuery &query, ReportJournal &journal, QString &problem)
{
    if (!sources.cluster || query.nodeOnly) {
        journal.path = sources.databasePath;
        return true;
    }
    const ClusterView view = sources.cluster->view();
    if (!journal.merged.create(MergedJournal::pathBeside(sources.databasePath), problem))
        return false;
    journal.nodes = nlohmann::json::array();
    for (const NodeAnswer &answer : ClusterReports::gather(journal.merged, sources.databasePath, view.nodeName, view.members, query)) {
        journal.nodes.push_back({{"name", answer.node.toStdString()},
                                 {"answered", answer.answered},
                                 {"error", answer.answered ? nlohmann::json() : nlohmann::json(answer.errorText.toStdString())}});
    }
    if (!journal.merged.finish(problem))
        return false;
    journal.path = journal.merged.path();
    return true;
}

// respondWithReport, with the journal the report reads put together first.
template <typename Body>
bool respondFromJournal(const HttpRequest &request, HttpConnection &connection, const UsageSources &sources,
                        QString &errorText, Body body)
{
    return respondWithReport(request, connection, sources.databasePath, errorText, [&](const UsageQuery &query) {
        ReportJournal journal;
        QString problem;
        if (!putTogether(sources, query, journal, problem))
            return respondWithError(connection, 500, QStringLiteral("Cannot put the cluster's journals together: ") + problem, errorText);
        return body(query, journal);
    });
}

// An export in chunks after its head; cut short, the answer has no last
// chunk, so the client sees it is not whole.
bool sendChunked(HttpConnection &connection, const HttpResponse &head, const QByteArray &first, const QString &what,
                 const std::function<bool(const std::function<bool(const QByteArray &)> &, QString &)> &write,
                 QString &errorText)
{
    const auto send = [&](const QByteArray &bytes) { return connection.writeResponse(bytes, errorText); };
    if (!send(serialize(head)) || (!first.isEmpty() && !send(chunkOf(first))))
        return false;
    QString problem;
    if (!write([&](const QByteArray &piece) { return send(chunkOf(piece)); }, problem)) {
        if (errorText.isEmpty())
            errorText = what + QStringLiteral(" cut short: ") + problem;
        return false;
    }
    return send(lastChunk());
}

// The members whose sessions a cluster's export lacks, for a header: a CSV
// has no room to say so.
QString silentNodes(const nlohmann::json &nodes)
{
    QStringList silent;
    for (const auto &node : nodes) {
        if (!node["answered"].get<bool>())
            silent << QString::fromStdString(node["name"].get<std::string>() + " (" + node["error"].get<std::string>() + ")");
    }
    static const QRegularExpression controls(QStringLiteral("[\\x00-\\x1f\\x7f]"));
    return silent.join(QStringLiteral(", ")).replace(controls, QStringLiteral(" "));
}

} // namespace

bool respondWithUsage(const HttpRequest &request, HttpConnection &connection, const UsageSources &sources,
                      QString &errorText)
{
    return respondFromJournal(request, connection, sources, errorText, [&](const UsageQuery &query, const ReportJournal &journal) {
        UsageReport report(journal.path, query, UsageJournal::nowMs(), sources.licenses, sources.workingHours);
        report.setNodes(journal.nodes);
        QString problem;
        if (!report.readTotals(problem))
            return respondWithError(connection, 500, QStringLiteral("Cannot read the usage journal: ") + problem, errorText);
        // The length is not known before the end: the answer runs up to the close.
        const auto send = [&](const QByteArray &bytes) { return connection.writeResponse(bytes, errorText); };
        if (!send(serialize(withPageHeaders(makeStreamedResponse(200, QStringLiteral("application/json"))))))
            return false;
        if (!report.write(send, problem)) {
            if (errorText.isEmpty())
                errorText = QStringLiteral("Usage report cut short: ") + problem;
            return false;
        }
        return true;
    });
}

bool respondWithJournalRows(const HttpRequest &request, HttpConnection &connection, const QString &databasePath,
                            QString &errorText)
{
    return respondWithReport(request, connection, databasePath, errorText, [&](const UsageQuery &query) {
        JournalRowsExport rows(databasePath, query);
        QString problem;
        if (!rows.isOpen(problem))
            return respondWithError(connection, 500, QStringLiteral("Cannot read the usage journal: ") + problem, errorText);
        return sendChunked(connection, withPageHeaders(makeChunkedResponse(200, QStringLiteral("application/x-ndjson"))),
                           QByteArray(), QStringLiteral("Journal rows"),
                           [&](const auto &send, QString &why) { return rows.write(send, why); }, errorText);
    }, Gate::Pass);
}

bool respondWithSessions(const HttpRequest &request, HttpConnection &connection, const UsageSources &sources,
                         const QString &nodeName, QString &errorText)
{
    return respondFromJournal(request, connection, sources, errorText, [&](const UsageQuery &query, const ReportJournal &journal) {
        SessionsExport sessions(journal.path, query, UsageJournal::nowMs(), nodeName,
                                journal.nodes.is_null() ? SessionsExport::NodeColumn::Given : SessionsExport::NodeColumn::FromRows);
        QString problem;
        if (!sessions.isOpen(problem))
            return respondWithError(connection, 500, QStringLiteral("Cannot read the usage journal: ") + problem, errorText);
        HttpResponse head = withPageHeaders(makeChunkedResponse(200, QStringLiteral("text/csv; charset=utf-8")));
        const QString silent = silentNodes(journal.nodes);
        if (!silent.isEmpty())
            head.headers.insert(QStringLiteral("Nivralic-Nodes-Not-Answering"), silent);
        return sendChunked(connection, head, SessionsExport::header, QStringLiteral("Sessions export"),
                           [&](const auto &send, QString &why) { return sessions.write(send, why); }, errorText);
    });
}

} // namespace LicenseServer
