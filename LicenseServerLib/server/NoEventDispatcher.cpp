/*
 * Turns each attempt to register a timer or socket notifier into a critical log line and registers
 * nothing, so the other overrides have nothing to cancel or report.
 */
#include "server/NoEventDispatcher.h"

#include <QDebug>
#include <QSocketNotifier>

namespace LicenseServer {

namespace {

QString describe(const QObject *object)
{
    if (!object)
        return QStringLiteral("an object");
    const QString name = object->objectName();
    return QString::fromLatin1(object->metaObject()->className())
        + (name.isEmpty() ? QString() : QStringLiteral(" '%1'").arg(name));
}

} // namespace

void NoEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    // The line names the notifier's parent, the object that wanted the events; with no notifier,
    // or one without a parent, it says "an object".
    qCritical().noquote() << QStringLiteral("A socket notifier of %1 on a connection worker never fires: the worker "
                                            "runs no event loop")
                                 .arg(describe(notifier ? notifier->parent() : nullptr));
}

void NoEventDispatcher::registerTimer(int, int intervalMs, Qt::TimerType, QObject *object)
{
    qCritical().noquote()
        << QStringLiteral("A timer of %1 ms for %2 on a connection worker never fires: the worker runs no event loop")
               .arg(intervalMs)
               .arg(describe(object));
}

} // namespace LicenseServer
