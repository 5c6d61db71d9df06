/*
 * Carries a Unix signal from its handler into the Qt event loop. Each of the four signals has its
 * own socket pair, handler, notifier and slot, tied together by one row of the table in
 * setupSignalHandlers. The handler only writes a byte; the notifier then activates the slot, which
 * reads the byte and emits the Qt signal, so connected code runs outside signal context.
 */
#include "UnixSignalProxy.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Element 0 is written by the signal handler, element 1 watched by a notifier.
// The descriptors live as long as the process.
int hupPair[2];
int intPair[2];
int termPair[2];
int usr1Pair[2];

// Runs in signal context: the interrupted code may read errno right after.
void writeWakeByte(int fd)
{
    const int savedErrno = errno;
    const char byte = 1;
    // The result can be dropped: when the pair is full, unread bytes are already waiting and the
    // notifier will fire anyway.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, sizeof byte);
    errno = savedErrno;
}

// A handler receives nothing but the signal number, so each signal gets a function that names its
// own pair.
void hupHandler(int) { writeWakeByte(hupPair[0]); }
void intHandler(int) { writeWakeByte(intPair[0]); }
void termHandler(int) { writeWakeByte(termPair[0]); }
void usr1Handler(int) { writeWakeByte(usr1Pair[0]); }

bool installHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restartable system calls interrupted by the handler resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    return ::sigaction(signalNumber, &action, nullptr) != -1;
}

// Consumes one wake byte with the notifier off, then raises the proxy signal.
template <typename Emit>
void consumeWakeByte(QSocketNotifier *notifier, int fd, Emit emitSignal)
{
    notifier->setEnabled(false);
    char byte;
    // One byte per activation: two SIGHUPs handled before the loop runs leave two bytes, and
    // sigHup is emitted twice.
    [[maybe_unused]] const ssize_t ignored = ::read(fd, &byte, sizeof byte);
    // Directly connected slots run inside this call. With the notifier still off, an event loop
    // nested in one of them cannot enter here again for the same signal.
    emitSignal();
    notifier->setEnabled(true);
}

} // namespace

UnixSignalProxy::UnixSignalProxy(QObject *parent)
    : QObject(parent)
{
}

UnixSignalProxy::~UnixSignalProxy()
{
    // The notifiers are also children of this object; deleting one removes it from the child list,
    // so QObject does not delete it again.
    delete hupNotifier;
    delete intNotifier;
    delete termNotifier;
    delete usr1Notifier;
}

bool UnixSignalProxy::setupSignalHandlers(QString &errorText)
{
    if (initialized)
        return true;

    struct Setup {
        // Addresses of the global pair and of the member pointer, because the loop below fills in
        // both.
        int *pair;
        QSocketNotifier **notifier;
        void (UnixSignalProxy::*slot)();
        int signalNumber;
        void (*handler)(int);
        const char *pairError;
        const char *actionError;
    };
    const Setup setups[] = {
        {intPair, &intNotifier, &UnixSignalProxy::handleSigInt, SIGINT, intHandler,
         "Couldn't create INT socketpair", "Couldn't set INT sigaction"},
        {hupPair, &hupNotifier, &UnixSignalProxy::handleSigHup, SIGHUP, hupHandler,
         "Couldn't create HUP socketpair", "Couldn't set HUP sigaction"},
        {termPair, &termNotifier, &UnixSignalProxy::handleSigTerm, SIGTERM, termHandler,
         "Couldn't create Term socketpair", "Couldn't set TERM sigaction"},
        {usr1Pair, &usr1Notifier, &UnixSignalProxy::handleSigUsr1, SIGUSR1, usr1Handler,
         "Couldn't create USR1 socketpair", "Couldn't set USR1 sigaction"},
    };
    for (const Setup &setup : setups) {
        // Non-blocking: a handler never blocks on a full pair. Close-on-exec:
        // nothing the daemon starts inherits them.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, setup.pair) != 0) {
            errorText = QString::fromLatin1(setup.pairError);
            return false;
        }
        *setup.notifier = new QSocketNotifier(setup.pair[1], QSocketNotifier::Read, this);
        connect(*setup.notifier, &QSocketNotifier::activated, this, setup.slot);
        // Installed last: from here on the signal can arrive at any moment, and its handler needs
        // an open descriptor to write to.
        if (!installHandler(setup.signalNumber, setup.handler)) {
            errorText = QString::fromLatin1(setup.actionError);
            return false;
        }
    }
    // Reached only when all four rows succeeded.
    initialized = true;
    return true;
}

void UnixSignalProxy::handleSigHup()
{
    consumeWakeByte(hupNotifier, hupPair[1], [this] { emit sigHup(); });
}

void UnixSignalProxy::handleSigInt()
{
    consumeWakeByte(intNotifier, intPair[1], [this] { emit sigInt(); });
}

void UnixSignalProxy::handleSigTerm()
{
    consumeWakeByte(termNotifier, termPair[1], [this] { emit sigTerm(); });
}

void UnixSignalProxy::handleSigUsr1()
{
    consumeWakeByte(usr1Notifier, usr1Pair[1], [this] { emit sigUsr1(); });
}
