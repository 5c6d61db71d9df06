#pragma once

#include "base/ChangeBurst.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include <functional>
#include <mutex>

namespace LicenseServer {

class SeatPool;

// What the page shows of the policy file: the policy in force, and the
// last reading that failed, if one did since.
struct PolicyStatus {
    QString file;
    int rules = 0;
    QDateTime readAt; // when the policy in force was read
    QString lastError;
    QDateTime lastErrorAt;
    QString digest; // of the file in force, as the cluster's nodes compare it
};

// The seat policy file: read at start, then again after each burst of
// changes to it (written in place, replaced or removed), as the license
// directory is. A reading that fails keeps the policy in force and says why.
class PolicyFile : public QObject {
    Q_OBJECT
public:
    // published: told the digest of every policy put in force.
    PolicyFile(const QString &path, SeatPool &pool, std::function<void(const QString &digest)> published = {},
               QObject *parent = nullptr);

    // The first reading; false with "'policyFile': FILE: line N: reason".
    bool load(QString &errorText);
    // Watches from now on.
    void watch();
    // Reads the file again now.
    void readNow();
    // Callable from any thread.
    PolicyStatus status() const;

private:
    bool read(QString &errorText);
    void handleChange(const QString &path);

    const QString m_path;
    SeatPool &m_pool;
    const std::function<void(const QString &)> m_published;
    QFileSystemWatcher m_watcher;
    ChangeBurst m_changes;
    QDateTime m_modified; // of the file last read: a change to its folder may leave it alone
    mutable std::mutex m_mutex;
    PolicyStatus m_status;
};

} // namespace LicenseServer
