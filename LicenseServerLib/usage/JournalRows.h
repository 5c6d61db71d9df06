#pragma once

#include "usage/UsageDatabase.h"
#include "usage/UsageReports.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace LicenseServer {

// One node's journal rows of a range, for another node to merge into a
// cluster-wide report: the sessions that overlap the range, and the denials
// and waits within it, one JSON array per line:
//   ["s", license, product, version, address, user, host, granted, released, cause]
//   ["d", at, product, version, reason, address, user, host]
//   ["w", queued, left, outcome, product, version, address, user, host]
// (times in milliseconds since the epoch; null for a session still held or a
// wait not ended, and for names a client did not give).
class JournalRowsExport {
public:
    JournalRowsExport(const QString &databasePath, const UsageQuery &query);

    bool isOpen(QString &errorText) const;
    // The lines in pieces of some 64 KiB; false once send fails or the
    // journal cannot be read.
    bool write(const std::function<bool(const QByteArray &)> &send, QString &errorText);

private:
    UsageDatabase m_database;
    bool m_open = false;
    const UsageQuery m_query;
};

// The journal of a cluster-wide report: this node's rows of the range and
// those the other nodes sent, each session marked with its node, in an
// SQLite file of its own that the reports read as they read a journal, and
// that is removed with this object.
class MergedJournal {
public:
    MergedJournal() = default;
    ~MergedJournal();
    MergedJournal(const MergedJournal &) = delete;
    MergedJournal &operator=(const MergedJournal &) = delete;

    // A new file beside the journal, named for this process.
    static QString pathBeside(const QString &journalPath);
    // Removes the files beside the journal that other processes left (a
    // run that crashed during a report); how many.
    static int removeLeftovers(const QString &journalPath);

    bool create(const QString &path, QString &errorText);
    // This node's own rows of the range, read from its journal.
    bool addOwn(const QString &journalPath, const UsageQuery &query, const QString &node, QString &errorText);
    // One line another node sent; a line that does not read is refused.
    bool addLine(const QByteArray &line, const QString &node, QString &errorText);
    // Another node's lines come between these: a node that did not send
    // them whole has none kept.
    bool beginNode(QString &errorText);
    bool keepNode(QString &errorText);
    void dropNode();
    // Commits what was added: the file is ready to report on.
    bool finish(QString &errorText);
    QString path() const { return m_path; }

private:
    bool fail(QString &errorText);

    UsageDatabase m_database;
    QString m_path;
};

} // namespace LicenseServer
