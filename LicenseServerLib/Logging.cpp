#include "Logging.h"

#include <cerrno>
#include <unistd.h>

namespace LicenseServer {

namespace {

// Qt itself aborts after a fatal message has been written.
void writeLogLine(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QByteArray line = message.toLocal8Bit();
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

void installLogWriter()
{
    qInstallMessageHandler(writeLogLine);
}

} // namespace LicenseServer
