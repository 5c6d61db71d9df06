#include "usage/UsageJournal.h"

#include "base/Logging.h"
#include "usage/UsageDatabase.h"

#include <QDateTime>
#include <QFile>

#include <chrono>

#include <sys/stat.h>

#include <iterator>

namespace LicenseServer {

namespace {

// Each step takes the schema one version forward; index i leads to version i + 1.
const char *const migrations[] = {
    "CREATE TABLE runs(id INTEGER PRIMARY KEY, started_at INTEGER NOT NULL, stopped_at INTEGER,"
    " last_seen_at INTEGER NOT NULL, stop_kind TEXT);"
    "CREATE TABLE sessions(id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL, lease INTEGER NOT NULL,"
    " license_id TEXT NOT NULL, product TEXT NOT NULL, version TEXT NOT NULL, client TEXT NOT NULL,"
    " granted_at INTEGER NOT NULL, released_at INTEGER, release_cause TEXT);"
    "CREATE INDEX sessions_by_lease ON sessions(run_id, lease);"
    "CREATE INDEX sessions_by_time ON sessions(granted_at);"
    "CREATE TABLE denials(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, product TEXT NOT NULL,"
    " version TEXT NOT NULL, reason TEXT NOT NULL, client TEXT NOT NULL);"
    "CREATE INDEX denials_by_time ON denials(at);"
    "CREATE TABLE reloads(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, licenses INTEGER NOT NULL,"
    " seats INTEGER NOT NULL);",
    // A run can say why it began a file of its own. Reports read sessions
    // through indexes that hold every column they need: by license for the
    // peaks and one license's report, by time for short ranges.
    "ALTER TABLE runs ADD COLUMN note TEXT;"
    "CREATE INDEX sessions_by_license ON sessions(license_id, granted_at, released_at, client);"
    "DROP INDEX sessions_by_time;"
    "CREATE INDEX sessions_by_time ON sessions(granted_at, released_at, license_id, client);",
    // Who held a seat or was denied one, as the client named them.
    "ALTER TABLE sessions ADD COLUMN user TEXT;"
    "ALTER TABLE sessions ADD COLUMN host TEXT;"
    "ALTER TABLE denials ADD COLUMN user TEXT;"
    "ALTER TABLE denials ADD COLUMN host TEXT;",
    // The audit trail of the admin API.
    "CREATE TABLE admin_actions(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, token_name TEXT, peer TEXT NOT NULL,"
    " action TEXT NOT NULL, target TEXT, result TEXT NOT NULL);"
    "CREATE INDEX admin_actions_by_time ON admin_actions(at);",
    // Requests that waited in line for a seat: when they came and left, and how.
    "CREATE TABLE waits(id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL, waiter INTEGER NOT NULL,"
    " product TEXT NOT NULL, version TEXT NOT NULL, client TEXT NOT NULL, user TEXT, host TEXT,"
    " queued_at INTEGER NOT NULL, left_at INTEGER, outcome TEXT);"
    "CREATE INDEX waits_by_waiter ON waits(run_id, waiter);"
    "CREATE INDEX waits_by_time ON waits(queued_at);",
    // A lent seat's planned end, while it is out and after.
    "ALTER TABLE sessions ADD COLUMN borrowed_until INTEGER;",
};
static_assert(std::size(migrations) == UsageJournal::schemaVersion, "one migration for each schema version");

bool execScript(UsageDatabase &db, const char *script)
{
    // sqlite3_prepare takes one statement at a time.
    for (const QByteArray &statement : QByteArray(script).split(';')) {
        if (!statement.trimmed().isEmpty() && !db.exec(statement.constData()))
            return false;
    }
    return true;
}

// Opens the file, creating or migrating its schema.
bool openSchema(UsageDatabase &db, const QString &path, QString &errorText)
{
    std::vector<QVariantList> rows;
    const bool ok = db.open(path, UsageDatabase::Mode::ReadWrite) && db.exec("PRAGMA journal_mode=WAL")
        && db.exec("PRAGMA synchronous=NORMAL") && db.exec("PRAGMA user_version", {}, &rows);
    if (!ok) {
        errorText = db.errorText();
        return false;
    }
    const int version = rows.empty() ? 0 : rows.front().value(0).toInt();
    if (version > UsageJournal::schemaVersion) {
        errorText = QStringLiteral("schema version %1 is newer than this daemon's %2")
                        .arg(version)
                        .arg(UsageJournal::schemaVersion);
        return false;
    }
    for (int step = version; step < UsageJournal::schemaVersion; ++step) {
        const QByteArray setVersion = "PRAGMA user_version=" + QByteArray::number(step + 1);
        if (!db.exec("BEGIN IMMEDIATE") || !execScript(db, migrations[step]) || !db.exec(setVersion.constData())
            || !db.exec("COMMIT")) {
            errorText = db.errorText();
            db.exec("ROLLBACK");
            return false;
        }
    }
    return true;
}

// A name the client did not give is stored as NULL, not as an empty text.
QVariant orNull(const QString &text)
{
    return text.isEmpty() ? QVariant() : QVariant(text);
}

bool writeEvent(UsageDatabase &db, qint64 runId, const UsageEvent &event)
{
    switch (event.kind) {
    case UsageEvent::Kind::Grant:
        return db.exec("INSERT INTO sessions(run_id, lease, license_id, product, version, client, granted_at, user, host)"
                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       {runId, event.lease, event.licenseId, event.product, event.version, event.client, event.atMs,
                        orNull(event.user), orNull(event.host)});
    case UsageEvent::Kind::Release:
        return db.exec("UPDATE sessions SET released_at = ?1, release_cause = ?2"
                       " WHERE run_id = ?3 AND lease = ?4 AND released_at IS NULL",
                       {event.atMs, event.detail, runId, event.lease});
    case UsageEvent::Kind::Borrow:
        return db.exec("UPDATE sessions SET borrowed_until = ?1 WHERE run_id = ?2 AND lease = ?3",
                       {event.untilMs, runId, event.lease});
    case UsageEvent::Kind::Denial:
        return db.exec("INSERT INTO denials(at, product, version, reason, client, user, host)"
                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       {event.atMs, event.product, event.version, event.detail, event.client, orNull(event.user),
                        orNull(event.host)});
    case UsageEvent::Kind::Reload:
        return db.exec("INSERT INTO reloads(at, licenses, seats) VALUES(?1, ?2, ?3)",
                       {event.atMs, event.licenses, event.seats});
    case UsageEvent::Kind::Queued:
        return db.exec("INSERT INTO waits(run_id, waiter, product, version, client, user, host, queued_at)"
                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       {runId, event.lease, event.product, event.version, event.client, orNull(event.user),
                        orNull(event.host), event.atMs});
    case UsageEvent::Kind::LeftQueue:
        return db.exec("UPDATE waits SET left_at = ?1, outcome = ?2 WHERE run_id = ?3 AND waiter = ?4 AND left_at IS NULL",
                       {event.atMs, event.detail, runId, event.lease});
    case UsageEvent::Kind::AdminAction:
        return db.exec("INSERT INTO admin_actions(at, token_name, peer, action, target, result)"
                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                       {event.atMs, orNull(event.user), event.client, event.detail, orNull(event.target), event.result});
    }
    return false;
}

} // namespace

UsageJournal::FileIdentity UsageJournal::fileIdentity(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {errno == ENOENT, 0, 0};
    return {true, status.st_dev, status.st_ino};
}

qint64 UsageJournal::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

UsageJournal::UsageJournal(const QString &path, int retentionDays) : m_path(path), m_retentionDays(retentionDays)
{
    m_open = beginRun(QString(), m_errorText);
    // The owner says why it cannot open; the writer says when it can.
    m_troubled = !m_open;
    m_writer = std::thread([this] { run(); });
}

// Opens the file, closes the sessions a crashed run left open, and records
// this run, with note saying why it starts a file of its own, if it does.
bool UsageJournal::beginRun(const QString &note, QString &errorText)
{
    UsageDatabase db;
    if (!openSchema(db, m_path, errorText))
        return false;
    // Sessions a crashed or killed run left open end when it was last seen.
    const qint64 now = nowMs();
    if (!db.exec("BEGIN IMMEDIATE")
        || !db.exec("UPDATE sessions SET released_at = (SELECT last_seen_at FROM runs WHERE runs.id = sessions.run_id),"
                    " release_cause = 'server_stopped' WHERE released_at IS NULL")
        || !db.exec("UPDATE runs SET stopped_at = last_seen_at, stop_kind = 'crashed' WHERE stopped_at IS NULL")
        || !db.exec("INSERT INTO runs(started_at, last_seen_at, note) VALUES(?1, ?1, ?2)",
                    {now, note.isEmpty() ? QVariant() : QVariant(note)})
        || !db.exec("COMMIT")) {
        errorText = db.errorText();
        return false;
    }
    m_runId = db.lastInsertId();
    m_fileId = fileIdentity(m_path);
    return true;
}

std::unique_ptr<UsageJournal> UsageJournal::open(const QString &path, int retentionDays)
{
    auto journal = std::make_unique<UsageJournal>(path, retentionDays);
    if (journal->isOpen()) {
        logInfoPlain(QStringLiteral("Usage journal: %1").arg(path));
    } else {
        qCritical().noquote() << QStringLiteral("Usage journal: cannot open %1 (%2); serving goes on, events wait in "
                                                "memory and opening is tried again every %3 ms")
                                     .arg(path, journal->errorText())
                                     .arg(batchIntervalMs);
    }
    return journal;
}

void UsageJournal::recordLoad(qint64 licenses, qint64 seats)
{
    UsageEvent loaded;
    loaded.kind = UsageEvent::Kind::Reload;
    loaded.atMs = nowMs();
    loaded.licenses = licenses;
    loaded.seats = seats;
    record(std::move(loaded));
}

namespace {

// A grant or a denial: when, for what, and for whom.
UsageEvent askedFor(UsageEvent::Kind kind, const Holder &holder, const QString &product, const QString &version)
{
    UsageEvent event;
    event.kind = kind;
    event.atMs = UsageJournal::nowMs();
    event.product = product;
    event.version = version;
    event.client = holder.address;
    event.user = holder.user;
    event.host = holder.host;
    return event;
}

} // namespace

// The journal's lease number is the grant's serial: unique in the process,
// and so in every run.
void UsageJournal::granted(const LeaseGranted &event)
{
    UsageEvent grant = askedFor(UsageEvent::Kind::Grant, event.holder, event.product, event.version);
    grant.lease = event.serial;
    grant.licenseId = event.license.id();
    record(std::move(grant));
}

void UsageJournal::denied(const LeaseDenied &event)
{
    UsageEvent denial = askedFor(UsageEvent::Kind::Denial, event.holder, event.product, event.version);
    denial.detail = QLatin1String(denialReasonName(event.reason));
    record(std::move(denial));
}

void UsageJournal::released(const LeaseReleased &event)
{
    UsageEvent release;
    release.kind = UsageEvent::Kind::Release;
    release.atMs = nowMs();
    release.lease = event.serial;
    release.detail = QLatin1String(releaseCauseName(event.cause));
    record(std::move(release));
}

void UsageJournal::borrowed(const LeaseBorrowed &event)
{
    UsageEvent borrow;
    borrow.kind = UsageEvent::Kind::Borrow;
    borrow.atMs = nowMs();
    borrow.lease = event.serial;
    borrow.untilMs = event.ends.toMSecsSinceEpoch();
    record(std::move(borrow));
}

// A waiter is known by its lease id, random for each request.
void UsageJournal::queued(const LeaseQueued &event)
{
    UsageEvent queued = askedFor(UsageEvent::Kind::Queued, event.holder, event.product, event.version);
    queued.lease = event.holder.leaseId.toULongLong(nullptr, 16);
    record(std::move(queued));
}

void UsageJournal::leftQueue(const LeaseLeftQueue &event)
{
    UsageEvent left = askedFor(UsageEvent::Kind::LeftQueue, event.holder, event.product, event.version);
    left.lease = event.holder.leaseId.toULongLong(nullptr, 16);
    left.detail = QLatin1String(queueExitName(event.exit));
    record(std::move(left));
}

void UsageJournal::writeMetrics(Exposition &out) const
{
    out.single("nivralic_usage_journal_queued_events", "gauge", "Journal events taken in and not yet written.",
               static_cast<double>(queuedEvents()));
    out.single("nivralic_usage_journal_committed_events_total", "counter", "Journal events written.",
               static_cast<double>(committedEvents));
    out.single("nivralic_usage_journal_dropped_events_total", "counter",
               "Journal events dropped because too many waited for the disk.", static_cast<double>(droppedEvents));
    out.single("nivralic_usage_journal_failed_writes_total", "counter",
               "Journal batches that could not be written (and were tried again).",
               static_cast<double>(failedWrites));
    out.single("nivralic_usage_journal_files_replaced_total", "counter",
               "Usage journal files deleted or replaced while the daemon wrote them.",
               static_cast<double>(filesReplaced));
}

UsageJournal::~UsageJournal()
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_writer.joinable())
        m_writer.join();
}

void UsageJournal::record(UsageEvent event)
{
    bool full = false;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        full = m_queue.size() >= maxQueuedEvents;
        if (!full) {
            // Counted before the writer can take it, so that the queued
            // figure is never below zero.
            ++recordedEvents;
            m_queue.push_back(std::move(event));
        }
    }
    if (full && droppedEvents++ == 0)
        logInfoPlain(QStringLiteral("Usage journal: %1 events are waiting for the disk; dropping new ones").arg(maxQueuedEvents));
}

void UsageJournal::run()
{
    std::deque<UsageEvent> batch;
    bool stopping = false;
    while (!stopping) {
        {
            std::unique_lock<std::mutex> locker(m_mutex);
            m_wake.wait_for(locker, std::chrono::milliseconds(batchIntervalMs), [this] { return m_stopping; });
            stopping = m_stopping;
            // Events that failed to write stay first, in order; the queue
            // holds the rest until they fit.
            while (!m_queue.empty() && batch.size() < maxQueuedEvents) {
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
        }
        if (m_open) {
            const FileIdentity now = fileIdentity(m_path);
            if (now.known && now != m_fileId)
                startNewFile();
        }
        if (!m_open) {
            // Not opened yet (locked at start, say): tried until it opens.
            QString error;
            m_open = beginRun(m_pendingNote, error);
            if (!m_open) {
                reportTrouble(error);
                continue;
            }
            m_pendingNote.clear();
        }
        if (writeBatch(batch, nowMs()))
            batch.clear();
    }
    if (!batch.empty())
        logInfoPlain(QStringLiteral("Usage journal: %1 events could not be written to %2").arg(batch.size()).arg(m_path));
}

// The file was deleted or replaced while this run wrote to it: what it held
// is gone from here, which is said once, counted, and written down in the
// new file's first run.
void UsageJournal::startNewFile()
{
    m_db.reset();
    ++filesReplaced;
    qCritical().noquote() << QStringLiteral("Usage journal: %1 was deleted or replaced while the daemon was writing "
                                            "it; the history it held is not in the file there now. Starting a new "
                                            "journal in that file.")
                                 .arg(m_path);
    m_pendingNote = QStringLiteral("the journal file was deleted or replaced while the run before went on; its "
                                   "earlier history is not in this file");
    m_open = false;
}

// One transaction: the events, the run's last sign of life and, at a stop,
// its end. A failure leaves the batch for the next attempt.
bool UsageJournal::writeBatch(std::deque<UsageEvent> &batch, qint64 now)
{
    QString error;
    // Kept open between batches; after any failure it is closed, which
    // rolls back what the failed batch began, and opened anew next time.
    if (!m_db) {
        m_db = std::make_unique<UsageDatabase>();
        if (!openSchema(*m_db, m_path, error)) {
            m_db.reset();
            ++failedWrites;
            reportTrouble(error);
            return false;
        }
    }
    UsageDatabase &db = *m_db;
    bool ok = db.exec("BEGIN IMMEDIATE")
        && db.exec("INSERT OR IGNORE INTO runs(id, started_at, last_seen_at) VALUES(?1, ?2, ?2)", {m_runId, now});
    for (auto it = batch.cbegin(); ok && it != batch.cend(); ++it)
        ok = writeEvent(db, m_runId, *it);
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        if (ok && m_stopping && m_queue.empty())
            ok = db.exec("UPDATE runs SET stopped_at = ?1, stop_kind = 'stopped' WHERE id = ?2", {now, m_runId});
    }
    ok = ok && db.exec("UPDATE runs SET last_seen_at = ?1 WHERE id = ?2", {now, m_runId});
    if (ok)
        pruneIfDue(db, now);
    ok = ok && db.exec("COMMIT");
    if (!ok) {
        ++failedWrites;
        reportTrouble(db.errorText());
        m_db.reset();
        return false;
    }
    committedEvents += static_cast<qint64>(batch.size());
    if (m_troubled) {
        m_troubled = false;
        logInfoPlain(QStringLiteral("Usage journal: writing to %1 again").arg(m_path));
    }
    return true;
}

// Rows older than the retention go once a day, inside a batch's transaction.
void UsageJournal::pruneIfDue(UsageDatabase &db, qint64 now)
{
    if (now - m_lastPruneMs < msPerDay)
        return;
    m_lastPruneMs = now;
    const qint64 cutoff = now - qint64(m_retentionDays) * msPerDay;
    db.exec("DELETE FROM sessions WHERE released_at < ?1", {cutoff});
    db.exec("DELETE FROM denials WHERE at < ?1", {cutoff});
    db.exec("DELETE FROM reloads WHERE at < ?1", {cutoff});
    db.exec("DELETE FROM admin_actions WHERE at < ?1", {cutoff});
    db.exec("DELETE FROM runs WHERE stopped_at < ?1", {cutoff});
}

void UsageJournal::reportTrouble(const QString &what)
{
    if (m_troubled)
        return;
    m_troubled = true;
    logInfoPlain(QStringLiteral("Usage journal: cannot write to %1 (%2); serving goes on, events wait in memory and "
                                "writing is tried again every %3 ms")
                     .arg(m_path, what)
                     .arg(batchIntervalMs));
}

} // namespace LicenseServer
