// remove: an administrator ends leases by id, user or host.
#include "AdminApi.h"
#include "Commands.h"
#include "Output.h"

#include <QJsonObject>

int removeCommand(const QCommandLineParser &parser)
{
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("remove needs HOST:PORT and one of --lease, --user or --host"));
    QJsonObject body;
    // Only selectors that were given enter the body, so its size counts them: --user together with
    // --host makes 2 and is refused. holdOff has to be added after that check, or it would be
    // counted too.
    for (const char *selector : {"lease", "user", "host"}) {
        if (parser.isSet(QLatin1String(selector)))
            body.insert(QLatin1String(selector), parser.value(QLatin1String(selector)));
    }
    if (body.size() != 1)
        return fail(QStringLiteral("remove needs exactly one of --lease, --user or --host"));
    if (parser.isSet(QStringLiteral("hold-off"))) {
        bool ok = false;
        const double seconds = parser.value(QStringLiteral("hold-off")).toDouble(&ok);
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // along with -1 or 86401.
        if (!ok || !(seconds >= 0 && seconds <= 86400))
            return fail(QStringLiteral("--hold-off takes seconds from 0 to 86400"));
        body.insert(QStringLiteral("holdOff"), seconds);
    }
    return adminRequest(arguments[1], "/admin/leases/remove", body, parser);
}
