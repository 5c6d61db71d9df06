#pragma once

#include "lease/LeaseEvents.h"
#include "monitoring/Exposition.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace LicenseServer {

class UsageDatabase;

// One thing the journal records. Times are milliseconds since the epoch, UTC.
// Who a grant or denial was for: the address, and the user and host the
// client named, if it did.
struct UsageClient {
    QString address;
    QString user;
    QString host;
};

struct UsageEvent {
    enum class Kind { Grant, Release, Borrow, Denial, Reload, AdminAction, Queued, LeftQueue };
    Kind kind = Kind::Grant;
    qint64 atMs = 0;
    quint64 lease = 0;   // Grant, Release and Borrow: the lease they belong to; Queued and LeftQueue: the waiter
    QString licenseId;   // Grant
    QString product;     // Grant, Denial
    QString version;     // Grant, Denial
    QString client;      // Grant, Denial: the client's address
    QString user;        // Grant, Denial: as the client named them, or empty
    QString host;
    QString detail;      // Release: the cause; Denial: the reason; LeftQueue: how
    qint64 licenses = 0; // Reload
    qint64 seats = 0;    // Reload
    qint64 untilMs = 0;  // Borrow: the lent seat's planned end
    // AdminAction: client is the peer, user the token's name (empty when
    // refused), detail the action; then what it was done to, and the result.
    QString target;
    QString result;
};

// The usage journal: grants, releases, denials, reloads, starts and stops in
// an SQLite database. Serving never waits on the disk: events go into a
// bounded queue that one writer thread commits in batches. While the
// database cannot be opened or written (locked, disk full, directory
// read-only) the events wait in the queue, the trouble is logged once, and
// writing resumes when the disk allows; beyond the bound, new events are
// dropped and counted. A file deleted or replaced under the running journal
// is noticed at the next batch: logged, counted, and begun anew with a run
// that says so. It hears every lease's grant, denial and release, and exports
// its own metric families: how far the writer is behind, and what it lost.
class UsageJournal : public LeaseEvents, public MetricsSource {
public:
    static constexpr int schemaVersion = 6;
    static constexpr size_t maxQueuedEvents = 100000;
    static constexpr int batchIntervalMs = 500;
    static constexpr qint64 msPerDay = 86400000;

    // Opens path (created with its schema, or migrated forward) and closes
    // the sessions a crashed run left open; when it cannot, errorText says
    // why, and it is tried again in the background until it can.
    UsageJournal(const QString &path, int retentionDays);
    // Records the stop and writes what is queued.
    ~UsageJournal();
    UsageJournal(const UsageJournal &) = delete;
    UsageJournal &operator=(const UsageJournal &) = delete;

    bool isOpen() const { return m_open; }
    QString errorText() const { return m_errorText; }
    QString path() const { return m_path; }

    void record(UsageEvent event);
    // A load of the license directory: the licenses and floating seats after it.
    void recordLoad(qint64 licenses, qint64 seats);
    // Opens the journal at path and logs where it writes, or why it cannot
    // yet: a journal that cannot be opened (locked by another process, say)
    // keeps its events in memory and opens in the background once it can.
    static std::unique_ptr<UsageJournal> open(const QString &path, int retentionDays);

    void granted(const LeaseGranted &event) override;
    void denied(const LeaseDenied &event) override;
    void released(const LeaseReleased &event) override;
    void borrowed(const LeaseBorrowed &event) override;
    void queued(const LeaseQueued &event) override;
    void leftQueue(const LeaseLeftQueue &event) override;
    void writeMetrics(Exposition &out) const override;

    // Since the journal opened: events taken in, events dropped because the
    // queue was full, batches that could not be written, and events written.
    std::atomic<qint64> recordedEvents{0};
    std::atomic<qint64> droppedEvents{0};
    std::atomic<qint64> failedWrites{0};
    std::atomic<qint64> committedEvents{0};
    // Files deleted or replaced under the journal while it wrote them.
    std::atomic<qint64> filesReplaced{0};
    // Events taken in and not yet written.
    qint64 queuedEvents() const { return recordedEvents - committedEvents; }

    static qint64 nowMs();

private:
    // A file's device and inode; known is false when it cannot be told
    // (a missing file counts as known, with no inode).
    struct FileIdentity {
        bool known = false;
        dev_t device = 0;
        ino_t inode = 0;
        bool operator!=(const FileIdentity &other) const { return device != other.device || inode != other.inode; }
    };
    static FileIdentity fileIdentity(const QString &path);

    bool beginRun(const QString &note, QString &errorText);
    void startNewFile();
    void run();
    bool writeBatch(std::deque<UsageEvent> &batch, qint64 now);
    void pruneIfDue(UsageDatabase &db, qint64 now);
    void reportTrouble(const QString &what);

    QString m_path;
    int m_retentionDays;
    std::atomic<bool> m_open{false};
    FileIdentity m_fileId;
    QString m_pendingNote; // for the run that begins a new file
    QString m_errorText;
    qint64 m_runId = 0;
    qint64 m_lastPruneMs = 0;
    std::unique_ptr<UsageDatabase> m_db; // the writer's connection, while it works

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<UsageEvent> m_queue;
    bool m_stopping = false;
    bool m_troubled = false; // the last write failed and was logged
    std::thread m_writer;
};

} // namespace LicenseServer
