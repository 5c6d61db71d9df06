/*
 * Carries usage rows between journals as lines of JSON and gathers them in a temporary database
 * for reports over several nodes. JournalRowsExport reads one journal and sends its sessions,
 * denials and waits, one array a line; MergedJournal parses such lines and inserts them. The merge
 * runs in one transaction: create opens it, addOwn and addLine fill it, and finish commits it and
 * builds the indexes. A node's lines can be bracketed by beginNode and then keepNode or dropNode,
 * so that a node that fails halfway leaves nothing behind. The temporary file lasts as long as its
 * MergedJournal.
 */
#include "usage/JournalRows.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>

#include <unistd.h>
#include <QJsonArray>
#include <QJsonDocument>

namespace LicenseServer {

namespace {

// The tables and indexes the reports read, with each session's node.
const char *const mergedSchema[] = {
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "CREATE TABLE sessions(id INTEGER PRIMARY KEY, license_id TEXT NOT NULL, product TEXT NOT NULL,"
    " version TEXT NOT NULL, client TEXT NOT NULL, user TEXT, host TEXT, granted_at INTEGER NOT NULL,"
    " released_at INTEGER, release_cause TEXT, node TEXT NOT NULL)",
    "CREATE TABLE denials(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, product TEXT NOT NULL, version TEXT NOT NULL,"
    " reason TEXT NOT NULL, client TEXT NOT NULL, user TEXT, host TEXT)",
    "CREATE TABLE waits(id INTEGER PRIMARY KEY, queued_at INTEGER NOT NULL, left_at INTEGER, outcome TEXT,"
    " product TEXT NOT NULL, version TEXT NOT NULL, client TEXT NOT NULL, user TEXT, host TEXT)",
    "BEGIN",
};

// Built by finish after the rows are in, so that the inserts need not update them one by one.
const char *const mergedIndexes[] = {
    "CREATE INDEX sessions_by_license ON sessions(license_id, granted_at, released_at, client)",
    "CREATE INDEX sessions_by_time ON sessions(granted_at, released_at, license_id, client)",
    "CREATE INDEX denials_by_time ON denials(at)",
    "CREATE INDEX waits_by_time ON waits(queued_at)",
};

// The three kinds of rows, in the order of their lines' fields.
const char sessionsSql[] = "SELECT 's', license_id, product, version, client, user, host, granted_at, released_at,"
                           " release_cause FROM sessions WHERE granted_at < ?2 AND (released_at IS NULL OR released_at > ?1)";
// A denial has one moment and counts when that lies in the range, whereas a session counts when it
// overlaps the range at all.
const char denialsSql[] = "SELECT 'd', at, product, version, reason, client, user, host FROM denials"
                          " WHERE at >= ?1 AND at < ?2";
const char waitsSql[] = "SELECT 'w', queued_at, left_at, outcome, product, version, client, user, host FROM waits"
                        " WHERE queued_at >= ?1 AND queued_at < ?2";

// Whatever is neither null nor a string goes out as a double, which is exact for whole numbers up
// to 2^53, far above millisecond timestamps.
QJsonValue jsonOf(const QVariant &value)
{
    if (value.isNull())
        return QJsonValue();
    if (value.type() == QVariant::String)
        return value.toString();
    return static_cast<double>(value.toLongLong());
}

// The way back from jsonOf: null, like any kind other than string or number, becomes an invalid
// QVariant.
QVariant variantOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return static_cast<qint64>(value.toDouble());
    return QVariant();
}

} // namespace

JournalRowsExport::JournalRowsExport(const QString &databasePath, const UsageQuery &query) : m_query(query)
{
    m_open = m_database.open(databasePath, UsageDatabase::Mode::ReadOnly);
}

bool JournalRowsExport::isOpen(QString &errorText) const
{
    if (!m_open)
        errorText = m_database.errorText();
    return m_open;
}

bool JournalRowsExport::write(const std::function<bool(const QByteArray &)> &send, QString &errorText)
{
    const auto line = [](const QVariantList &row) {
        QJsonArray values;
        for (const QVariant &value : row)
            values.append(jsonOf(value));
        // Compact JSON escapes line breaks inside strings, so the newline added here is the only
        // one and a reader can split on it.
        return QJsonDocument(values).toJson(QJsonDocument::Compact) + '\n';
    };
    PieceSender sender(send);
    for (const char *sql : {sessionsSql, denialsSql, waitsSql}) {
        if (!sender.add(m_database, sql, {m_query.startMs(), m_query.endMs()}, line, errorText))
            return false;
    }
    return sender.finish();
}

QString MergedJournal::pathBeside(const QString &journalPath)
{
    // The counter is shared by all threads and the process id is part of the name, so two merges
    // at once get different files, such as usage.db.report-412-1 and usage.db.report-412-2.
    static std::atomic<quint64> made{0};
    return QStringLiteral("%1.report-%2-%3").arg(journalPath).arg(::getpid()).arg(++made);
}

int MergedJournal::removeLeftovers(const QString &journalPath)
{
    const QFileInfo journal(journalPath);
    const QRegularExpression name(QStringLiteral("^%1\\.report-(\\d+)-\\d+$")
                                      .arg(QRegularExpression::escape(journal.fileName())));
    int removed = 0;
    const QDir directory = journal.absoluteDir();
    // The wildcard is a first sieve; the anchored pattern then demands two numbers. Files with
    // this process's id are kept, as a merge may be using them.
    for (const QString &file : directory.entryList({journal.fileName() + QStringLiteral(".report-*")}, QDir::Files)) {
        const QRegularExpressionMatch match = name.match(file);
        if (match.hasMatch() && match.captured(1).toLongLong() != ::getpid() && QFile::remove(directory.filePath(file)))
            ++removed;
    }
    return removed;
}

MergedJournal::~MergedJournal()
{
    // The path is empty until create runs, so an unused object deletes nothing. The database is
    // closed before its file goes.
    if (!m_path.isEmpty()) {
        m_database.close();
        QFile::remove(m_path);
    }
}

bool MergedJournal::fail(QString &errorText)
{
    errorText = m_database.errorText();
    return false;
}

bool MergedJournal::create(const QString &path, QString &errorText)
{
    // A file already at this path could hold the same tables and make CREATE TABLE fail. The path
    // is recorded before opening, so the destructor removes a half-made file too.
    QFile::remove(path);
    m_path = path;
    if (!m_database.open(path, UsageDatabase::Mode::ReadWrite))
        return fail(errorText);
    // The last statement is BEGIN, so a transaction stays open until finish.
    for (const char *statement : mergedSchema) {
        if (!m_database.exec(statement))
            return fail(errorText);
    }
    return true;
}

bool MergedJournal::addOwn(const QString &journalPath, const UsageQuery &query, const QString &node, QString &errorText)
{
    JournalRowsExport own(journalPath, query);
    if (!own.isOpen(errorText))
        return false;
    QString lineError;
    const bool added = own.write(
        [&](const QByteArray &piece) {
            // A piece must hold whole lines, since each part is parsed alone. The newline at its
            // end leaves an empty last part, which is skipped.
            for (const QByteArray &line : piece.split('\n')) {
                if (!line.isEmpty() && !addLine(line, node, lineError))
                    return false;
            }
            return true;
        },
        errorText);
    // A line that could not be added is the actual cause, so its text replaces whatever write
    // reported.
    if (!lineError.isEmpty())
        errorText = lineError;
    return added;
}

bool MergedJournal::addLine(const QByteArray &line, const QString &node, QString &errorText)
{
    // Text that is no JSON array gives an empty array and an empty kind, and so ends in the
    // refusal below.
    const QJsonArray row = QJsonDocument::fromJson(line).array();
    const QString kind = row.at(0).toString();
    QVariantList values;
    for (int i = 1; i < row.size(); ++i)
        values << variantOf(row.at(i));
    bool ok = false;
    // The size counts the kind itself: a session line has 10 entries, so 9 values, and the node
    // makes the tenth for ?10. Denials and waits are stored without a node.
    if (kind == QLatin1String("s") && row.size() == 10) {
        values << node;
        ok = m_database.exec("INSERT INTO sessions(license_id, product, version, client, user, host, granted_at,"
                             " released_at, release_cause, node) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                             values);
    } else if (kind == QLatin1String("d") && row.size() == 8) {
        ok = m_database.exec("INSERT INTO denials(at, product, version, reason, client, user, host)"
                             " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                             values);
    } else if (kind == QLatin1String("w") && row.size() == 9) {
        ok = m_database.exec("INSERT INTO waits(queued_at, left_at, outcome, product, version, client, user, host)"
                             " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                             values);
    } else {
        errorText = QStringLiteral("a journal row that does not read: %1").arg(QString::fromUtf8(line.left(80)));
        return false;
    }
    return ok || fail(errorText);
}

bool MergedJournal::beginNode(QString &errorText)
{
    // A savepoint inside the transaction that create opened, so one node can be undone without
    // losing the others.
    return m_database.exec("SAVEPOINT node") || fail(errorText);
}

bool MergedJournal::keepNode(QString &errorText)
{
    return m_database.exec("RELEASE node") || fail(errorText);
}

void MergedJournal::dropNode()
{
    // ROLLBACK TO undoes the rows but leaves the savepoint open; RELEASE then removes it, so that
    // the next node does not nest inside it.
    m_database.exec("ROLLBACK TO node");
    m_database.exec("RELEASE node");
}

bool MergedJournal::finish(QString &errorText)
{
    if (!m_database.exec("COMMIT"))
        return fail(errorText);
    for (const char *statement : mergedIndexes) {
        if (!m_database.exec(statement))
            return fail(errorText);
    }
    // Closing leaves the finished file in place for reading by its path until the destructor
    // deletes it.
    m_database.close();
    return true;
}

} // namespace LicenseServer
