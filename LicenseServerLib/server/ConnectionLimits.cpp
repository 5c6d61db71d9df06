/*
 * Works out how many connections may be open, and how many of them may be on threads, from the
 * limits of the process and the system. Throughout, -1 stands for a limit that is absent or
 * unreadable. raiseOpenFileLimit should run before currentConnectionLimits, which reads the soft
 * limit as it then stands.
 */
#include "server/ConnectionLimits.h"

#include "server/LeaseLoops.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <climits>
#include <sys/resource.h>

namespace LicenseServer {

namespace {

long softLimit(int resource)
{
    struct rlimit limit = {};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    // rlim_t is unsigned, so a huge value is capped; otherwise it could turn negative and pass for
    // no limit.
    return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, LONG_MAX));
}

// A number in a one-line file such as pids.max; -1 for "max" or unreadable.
long numberInFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const long value = file.readLine().trimmed().toLong(&ok);
    return ok ? value : -1;
}

// The task limit of the process's cgroup (systemd's TasksMax), cgroup v2.
long cgroupTaskLimit()
{
    QFile cgroup(QStringLiteral("/proc/self/cgroup"));
    if (!cgroup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : cgroup.readAll().split('\n')) {
        // The cgroup v2 entry looks like "0::/a/b"; dropping three characters leaves "/a/b" for
        // the path.
        if (line.startsWith("0::"))
            return numberInFile(QStringLiteral("/sys/fs/cgroup%1/pids.max").arg(QString::fromUtf8(line.mid(3))));
    }
    return -1;
}

// Negative entries are skipped: -1, 500 and 200 give 200, and all -1 gives -1.
long tightest(std::initializer_list<long> limits)
{
    long result = -1;
    for (long limit : limits) {
        if (limit >= 0 && (result < 0 || limit < result))
            result = limit;
    }
    return result;
}

} // namespace

long raiseOpenFileLimit()
{
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. Should that
        // fail, the value read back below is still the one in force.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return softLimit(RLIMIT_NOFILE);
}

ConnectionLimits currentConnectionLimits(int configured)
{
    ConnectionLimits limits;
    limits.openFiles = softLimit(RLIMIT_NOFILE);
    limits.threads = tightest({softLimit(RLIMIT_NPROC), numberInFile(QStringLiteral("/proc/sys/kernel/threads-max")),
                               cgroupTaskLimit()});
    long ceiling = limits.openFiles < 0 ? INT_MAX : limits.openFiles - ConnectionLimits::reservedDescriptors;
    // A configured value can only lower the ceiling; zero or less leaves it to the descriptor
    // limit.
    if (configured > 0)
        ceiling = std::min<long>(ceiling, configured);
    limits.ceiling = static_cast<int>(std::clamp<long>(ceiling, 1, INT_MAX));
    long threadCeiling = limits.ceiling;
    if (limits.threads >= 0)
        threadCeiling = std::min(threadCeiling,
                                 limits.threads - ConnectionLimits::reservedThreads - LeaseLoops::threadCount());
    // The subtraction can fall below zero under a small task limit, so at least one thread is
    // kept.
    limits.threadCeiling = static_cast<int>(std::clamp<long>(threadCeiling, 1, INT_MAX));
    return limits;
}

} // namespace LicenseServer
