#include "pages/UsagePage.h"

#include "cluster/ClusterReports.h"
#include "http/HttpConnection.h"
#include "usage/UsageJournal.h"
#include "usage/UsageReports.h"

#include <malloc.h>

#include <QFileInfo>

#include <condition_variable>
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

// What every usage answer checks first: that the journal is on, that the
// query reads, and that there is room for one more report now; then body
// answers, with the query.
template <typename Body>
bool respondWithReport(const HttpRequest &request, HttpConnection &connection, const QString &databasePath,
                       QString &errorText, Body body)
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
    ReportGate &gate = reportGate();
    if (!gate.enter()) {
        return respondWithError(connection, 503,
                                QStringLiteral("Too many usage reports are being made at once; try again in a few seconds"),
                                errorText);
    }
    const std::unique_ptr<ReportGate, void (*)(ReportGate *)> leave(&gate, [](ReportGate *g) { g->leave(); });
    return body(query);
}

} // namespace

bool respondWithUsage(const HttpRequest &request, HttpConnection &connection, const UsageSources &sources,
                      QString &errorText)
{
    return respondWithReport(request, connection, sources.databasePath, errorText, [&](const UsageQuery &query) {
        // In a cluster, the members' rows of the range put together beside
        // the journal, and the report read from them.
        MergedJournal merged;
        QString journal = sources.databasePath;
        nlohmann::json nodes;
        if (sources.cluster && !query.nodeOnly) {
            QString problem;
            const ClusterView view = sources.cluster->view();
            if (!merged.create(QStringLiteral("%1.report-%2").arg(journal).arg(quintptr(&merged), 0, 16), problem))
                return respondWithError(connection, 500, QStringLiteral("Cannot put the cluster's journals together: ") + problem, errorText);
            nodes = nlohmann::json::array();
            for (const NodeAnswer &answer : ClusterReports::gather(merged, journal, view.nodeName, view.members, query)) {
                nodes.push_back({{"name", answer.node.toStdString()},
                                 {"answered", answer.answered},
                                 {"error", answer.answered ? nlohmann::json() : nlohmann::json(answer.errorText.toStdString())}});
            }
            if (!merged.finish(problem))
                return respondWithError(connection, 500, QStringLiteral("Cannot put the cluster's journals together: ") + problem, errorText);
            journal = merged.path();
        }
        UsageReport report(journal, query, UsageJournal::nowMs(), sources.licenses, sources.workingHours);
        report.setNodes(nodes);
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
        const auto send = [&](const QByteArray &bytes) { return connection.writeResponse(bytes, errorText); };
        if (!send(serialize(withPageHeaders(makeChunkedResponse(200, QStringLiteral("application/x-ndjson"))))))
            return false;
        if (!rows.write([&](const QByteArray &piece) { return send(chunkOf(piece)); }, problem)) {
            if (errorText.isEmpty())
                errorText = QStringLiteral("Journal rows cut short: ") + problem;
            return false;
        }
        return send(lastChunk());
    });
}

bool respondWithSessions(const HttpRequest &request, HttpConnection &connection, const QString &databasePath,
                         const QString &nodeName, QString &errorText)
{
    return respondWithReport(request, connection, databasePath, errorText, [&](const UsageQuery &query) {
        SessionsExport sessions(databasePath, query, UsageJournal::nowMs(), nodeName);
        QString problem;
        if (!sessions.isOpen(problem))
            return respondWithError(connection, 500, QStringLiteral("Cannot read the usage journal: ") + problem, errorText);
        const auto send = [&](const QByteArray &bytes) { return connection.writeResponse(bytes, errorText); };
        if (!send(serialize(withPageHeaders(makeChunkedResponse(200, QStringLiteral("text/csv; charset=utf-8")))))
            || !send(chunkOf(SessionsExport::header)))
            return false;
        // Cut short, the answer has no last chunk: the client sees it is not whole.
        if (!sessions.write([&](const QByteArray &piece) { return send(chunkOf(piece)); }, problem)) {
            if (errorText.isEmpty())
                errorText = QStringLiteral("Sessions export cut short: ") + problem;
            return false;
        }
        return send(lastChunk());
    });
}

} // namespace LicenseServer
