/*
 * Loads the seat policy from a file and reads it again when the file changes. Watch events pass
 * through handleChange, which drops those that left the file alone, and then through a
 * ChangeBurst, whose callback is readNow. The first load and the later ones share read(), which
 * gives the pool a new policy only after the whole text has parsed. The status is kept under a
 * mutex.
 */
#include "seats/PolicyFile.h"

#include "base/Logging.h"
#include "licenses/LicenseDirectoryWatcher.h"
#include "seats/SeatPolicy.h"
#include "seats/SeatPool.h"

#include "base/FileContents.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFileInfo>

namespace LicenseServer {

PolicyFile::PolicyFile(const QString &path, SeatPool &pool, std::function<void(const QString &)> published,
                       QObject *parent)
    : QObject(parent), m_path(path), m_pool(pool), m_published(std::move(published)),
      m_changes(LicenseDirectoryWatcher::defaultDelayMs, LicenseDirectoryWatcher::defaultMaxDeferralMs,
                [this] { readNow(); })
{
    m_status.file = path;
}

bool PolicyFile::load(QString &errorText)
{
    if (read(errorText))
        return true;
    errorText = QStringLiteral("'policyFile': %1").arg(errorText);
    return false;
}

// The folder too: an editor or a deployment tool that writes a new file
// and renames it over the old one leaves the watch on the old one behind.
void PolicyFile::watch()
{
    m_watcher.addPath(QFileInfo(m_path).absolutePath());
    m_watcher.addPath(m_path);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &PolicyFile::handleChange);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &PolicyFile::handleChange);
}

void PolicyFile::handleChange(const QString &path)
{
    // An event of the folder may concern a neighbouring file. It is dropped only if the policy
    // file still has the time last read and is still watched.
    if (path != m_path && QFileInfo(m_path).lastModified() == m_modified && m_watcher.files().contains(m_path))
        return;
    m_changes.changed();
}

void PolicyFile::readNow()
{
    // Watched again: a file replaced by a new one is another file.
    if (!m_watcher.files().contains(m_path))
        m_watcher.addPath(m_path);
    QString errorText;
    if (read(errorText))
        return;
    // status() takes the mutex itself, so it is called before the lock below: a std::mutex must
    // not be locked twice by one thread.
    qWarning().noquote() << QStringLiteral("Seat policy not read again, the one read at %1 stays in force: %2")
                                .arg(status().readAt.toString(Qt::ISODate), errorText);
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_status.lastError = errorText;
    m_status.lastErrorAt = QDateTime::currentDateTime();
}

bool PolicyFile::read(QString &errorText)
{
    // Taken before the contents: if the file is written during the reading, the older time is kept
    // and the next folder event is not dropped.
    const QDateTime modified = QFileInfo(m_path).lastModified();
    QByteArray text;
    auto policy = std::make_shared<SeatPolicy>();
    if (!readFileContents(m_path, text, errorText))
        return false;
    if (!SeatPolicy::parseFile(m_path, text, *policy, errorText))
        return false;
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(16));
    m_modified = modified;
    logInfoPlain(QStringLiteral("Seat policy %1: %2").arg(m_path, counted(policy->ruleCount(), QStringLiteral("rule"))));
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_status.rules = policy->ruleCount();
        m_status.digest = digest;
        m_status.readAt = QDateTime::currentDateTime();
        m_status.lastError.clear();
        m_status.lastErrorAt = QDateTime();
    }
    // The pool gets the policy first, so a published digest belongs to one already handed over.
    m_pool.setPolicy(std::move(policy));
    if (m_published)
        m_published(digest);
    return true;
}

PolicyStatus PolicyFile::status() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_status;
}

} // namespace LicenseServer
