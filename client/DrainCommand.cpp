// drain and undrain: no new seats are granted on a server, or they are again.
#include "AdminApi.h"
#include "Commands.h"
#include "Output.h"

#include <QJsonObject>

int drainCommand(const QCommandLineParser &parser, bool draining)
{
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("%1 needs HOST:PORT").arg(draining ? "drain" : "undrain"));
    return adminRequest(arguments[1], draining ? "/admin/drain" : "/admin/undrain", QJsonObject(), parser);
}
