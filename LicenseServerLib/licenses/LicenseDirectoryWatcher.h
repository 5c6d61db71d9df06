#pragma once

#include "base/ChangeBurst.h"
#include "licenses/LicenseStore.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QPair>

#include <thread>

namespace LicenseServer {

// Watches the license directory and reads it again after each burst of
// changes: the directory itself for entries created, deleted or renamed, its
// parent for the directory being renamed, replaced or made unreadable, and
// every license file for contents rewritten in place. The files are read on
// a thread of their own, one reading at a time, so a large directory never
// holds up the thread that owns the watcher; what was read comes back on
// that thread through contentsRead.
class LicenseDirectoryWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultDelayMs = 1000;
    // A directory that never stops changing is still read this often.
    static constexpr int defaultMaxDeferralMs = 5000;

    explicit LicenseDirectoryWatcher(const QString &directory, LicenseTrust trust = {}, int delayMs = defaultDelayMs,
                                     int maxDeferralMs = defaultMaxDeferralMs, QObject *parent = nullptr);
    // Waits for a reading still running.
    ~LicenseDirectoryWatcher() override;

    // Watches from now on.
    void start();
    // Reads the directory now; a reading asked for while one runs comes
    // once more after it.
    void readNow();
    // Readings from now on check the files against this trust.
    void setTrust(const LicenseTrust &trust) { m_trust = trust; }
    const LicenseTrust &trust() const { return m_trust; }

signals:
    void contentsRead(const DirectoryContents &contents);

private:
    void watch();
    void scheduleRead();
    void handleDirectoryChanged(const QString &path);
    void finishRead(const DirectoryContents &contents);

    const QString m_directory;
    LicenseTrust m_trust;
    QFileSystemWatcher m_watcher;
    // The directory as last watched (device, inode): a parent change that
    // swaps it shows as a new identity.
    QPair<quint64, quint64> m_identity;
    ChangeBurst m_changes; // one reading per burst
    std::thread m_reader;
    bool m_reading = false;
    bool m_readAgain = false;
};

} // namespace LicenseServer
