#pragma once

#include <QAbstractEventDispatcher>

namespace LicenseServer {

// A connection worker runs no event loop: this stands in for the dispatcher
// Qt would otherwise create for its thread, which costs a descriptor and a
// GLib context per thread. A timer or socket notifier handed to it would
// never fire: each says so as a critical line, naming its object, instead
// of waiting in silence.
class NoEventDispatcher : public QAbstractEventDispatcher {
public:
    bool processEvents(QEventLoop::ProcessEventsFlags) override { return false; }
    bool hasPendingEvents() override { return false; }
    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *) override {}
    void registerTimer(int, int, Qt::TimerType, QObject *object) override;
    bool unregisterTimer(int) override { return false; }
    bool unregisterTimers(QObject *) override { return false; }
    QList<TimerInfo> registeredTimers(QObject *) const override { return {}; }
    int remainingTime(int) override { return -1; }
    void wakeUp() override {}
    void interrupt() override {}
    void flush() override {}
};

} // namespace LicenseServer
