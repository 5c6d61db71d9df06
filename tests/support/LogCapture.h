#pragma once

#include <QMutex>
#include <QStringList>

// Collects the messages logged in this test process while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    int count(const QString &text) const;

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message);
    QtMessageHandler m_previous;
};
