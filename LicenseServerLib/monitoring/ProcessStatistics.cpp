#include "monitoring/ProcessStatistics.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <sys/resource.h>
#include <unistd.h>

namespace LicenseServer {

namespace {

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: field 3 (state) is element 0.
QList<QByteArray> statFields()
{
    QFile file(QStringLiteral("/proc/self/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = file.readAll();
    const int end = text.lastIndexOf(')');
    return end < 0 ? QList<QByteArray>() : text.mid(end + 2).split(' ');
}

} // namespace

ProcessStatistics readProcessStatistics()
{
    ProcessStatistics statistics;
    const QList<QByteArray> fields = statFields();
    // Fields 14 and 15: user and system time in clock ticks; 20: threads;
    // 23: virtual size in bytes; 24: resident pages.
    if (fields.size() > 21) {
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        statistics.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / ticks;
        statistics.threads = fields[17].toDouble();
        statistics.virtualBytes = fields[20].toDouble();
        statistics.residentBytes = fields[21].toDouble() * static_cast<double>(::sysconf(_SC_PAGESIZE));
    }
    // The listing itself holds one descriptor while it reads.
    const int entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
    statistics.openDescriptors = entries > 0 ? entries - 1 : 0;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        statistics.maxDescriptors = static_cast<double>(limit.rlim_cur);
    return statistics;
}

} // namespace LicenseServer
