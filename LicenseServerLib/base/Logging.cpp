#include "base/Logging.h"

#include <QByteArray>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace LicenseServer {

namespace {

// Set once, before the first line: whether standard error is the journal's
// own stream, which reads a "<N>" prefix as the line's priority.
bool prefixPriorities = false;

// syslog(3) priorities as the journal reads them.
char journalPriority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return '7';
    case QtInfoMsg:
        return '6';
    case QtWarningMsg:
        return '4';
    case QtCriticalMsg:
        return '3';
    case QtFatalMsg:
        return '2';
    }
    return '6';
}

// Qt itself aborts after a fatal message has been written.
void writeLogLine(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    QByteArray line;
    if (prefixPriorities) {
        line += '<';
        line += journalPriority(type);
        line += '>';
    }
    line += message.toLocal8Bit();
    line += '\n';
    const char *data = line.constData();
    qint64 left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break; // a log reader that is gone: the line is lost, serving goes on
        data += written;
        left -= written;
    }
}

} // namespace

bool standardErrorIsJournal()
{
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected;
    // a child whose standard error was redirected since inherits the variable
    // but not the stream, so both must match.
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const int colon = stream.indexOf(':');
    if (colon <= 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = stream.left(colon).toULongLong(&deviceOk);
    const qulonglong inode = stream.mid(colon + 1).toULongLong(&inodeOk);
    struct stat status {};
    if (!deviceOk || !inodeOk || ::fstat(STDERR_FILENO, &status) != 0)
        return false;
    return status.st_dev == device && status.st_ino == inode;
}

void installLogWriter()
{
    prefixPriorities = standardErrorIsJournal();
    qInstallMessageHandler(writeLogLine);
}

} // namespace LicenseServer
