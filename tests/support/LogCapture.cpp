/*
 * Swaps Qt's message handler for one that stores each message in a list shared by the process, and
 * puts the previous handler back at destruction. Messages may come from several threads, hence the
 * mutex.
 */
#include "LogCapture.h"

namespace {
QMutex captureMutex;
QStringList captured;
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker locker(&captureMutex);
    captured.clear();
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

void LogCapture::handler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker locker(&captureMutex);
    captured << message;
}

QStringList LogCapture::lines() const
{
    QMutexLocker locker(&captureMutex);
    return captured;
}

int LogCapture::count(const QString &text) const
{
    // Counts messages that contain the text, so one message with two matches counts once.
    return lines().filter(text).size();
}
