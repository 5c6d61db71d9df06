#include "licenses/LicenseDirectoryWatcher.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace LicenseServer {

namespace {

// The device and inode of a path; a directory replaced under it shows as new.
QPair<quint64, quint64> identityOf(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {0, 0};
    return {status.st_dev, status.st_ino};
}

} // namespace

LicenseDirectoryWatcher::LicenseDirectoryWatcher(const QString &directory, LicenseTrust trust, int delayMs,
                                                 int maxDeferralMs, QObject *parent)
    : QObject(parent), m_directory(directory), m_trust(std::move(trust)),
      m_changes(delayMs, maxDeferralMs, [this] { readNow(); })
{
}

LicenseDirectoryWatcher::~LicenseDirectoryWatcher()
{
    if (m_reader.joinable())
        m_reader.join();
}

void LicenseDirectoryWatcher::start()
{
    watch();
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &LicenseDirectoryWatcher::handleDirectoryChanged);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &LicenseDirectoryWatcher::scheduleRead);
}

// The directory path, its parent and every license file are watched anew
// before they are read: a change after this point schedules another reading,
// and a file or a directory replaced by a new one is watched again.
void LicenseDirectoryWatcher::watch()
{
    if (!m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.directories());
    if (!m_watcher.files().isEmpty())
        m_watcher.removePaths(m_watcher.files());
    // A directory that cannot be read cannot be watched.
    m_watcher.addPath(QFileInfo(m_directory).absolutePath());
    m_watcher.addPath(m_directory);
    m_identity = identityOf(m_directory);
    const QStringList files = LicenseStore::licenseFiles(m_directory);
    if (!files.isEmpty())
        m_watcher.addPaths(files);
}

void LicenseDirectoryWatcher::scheduleRead()
{
    m_changes.changed();
}

void LicenseDirectoryWatcher::handleDirectoryChanged(const QString &path)
{
    // The parent changes for many reasons; only a license directory replaced,
    // gone, or not watched (it could not be read) calls for a reading.
    if (path != m_directory && m_watcher.directories().contains(m_directory)
        && identityOf(m_directory) == m_identity) {
        return;
    }
    scheduleRead();
}

void LicenseDirectoryWatcher::readNow()
{
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    qDebug() << "License directory contents changed, reloading";
    if (QFileInfo(m_directory).isDir())
        watch();
    if (m_reader.joinable())
        m_reader.join();
    m_reading = true;
    m_reader = std::thread([this, directory = m_directory, trust = m_trust] {
        const DirectoryContents contents = LicenseStore::readDirectory(directory, trust);
        QMetaObject::invokeMethod(this, [this, contents] { finishRead(contents); }, Qt::QueuedConnection);
    });
}

void LicenseDirectoryWatcher::finishRead(const DirectoryContents &contents)
{
    m_reading = false;
    emit contentsRead(contents);
    if (m_readAgain) {
        m_readAgain = false;
        scheduleRead();
    }
}

} // namespace LicenseServer
