#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGHUP, SIGINT, SIGTERM and SIGUSR1 into Qt signals on the main thread with the
// self-pipe technique: the handler writes one byte into a socket pair, and a
// notifier on the other end wakes the event loop.
class UnixSignalProxy : public QObject {
    Q_OBJECT
public:
    explicit UnixSignalProxy(QObject *parent = nullptr);
    ~UnixSignalProxy() override;

    // Installs the four handlers once; a second call returns true at once.
    bool setupSignalHandlers(QString &errorText);

signals:
    void sigHup();
    void sigInt();
    void sigTerm();
    void sigUsr1();

private slots:
    void handleSigHup();
    void handleSigInt();
    void handleSigTerm();
    void handleSigUsr1();

private:
    QSocketNotifier *hupNotifier = nullptr;
    QSocketNotifier *intNotifier = nullptr;
    QSocketNotifier *termNotifier = nullptr;
    QSocketNotifier *usr1Notifier = nullptr;
    bool initialized = false;
};
