/*
 * Serves files compiled into the program's Qt resources under /static/. The request path is
 * matched against the resource tree, the file is read whole, its type is chosen by suffix, and one
 * response is written. A missing or unreadable file gets the not-found answer instead.
 */
#include "StaticFiles.h"

#include "http/HttpConnection.h"

#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace LicenseServer {

namespace {

// Directory entries are not served: they get the not-found page.
QString findResource(const QString &requestPath)
{
    QDirIterator it(QStringLiteral(":/static/"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString resourcePath = it.next();
        // Dropping the leading colon turns ":/static/a.css" into "/static/a.css", the form a
        // request path has. The match is exact, so a different case or a trailing query finds
        // nothing.
        if (resourcePath.mid(1) == requestPath)
            return resourcePath;
    }
    return QString();
}

void respondNotFound(HttpConnection &connection, QString &errorText)
{
    if (!connection.writeResponse(makeNotFoundResponse(), errorText))
        qInfo() << "Error writing not found response";
}

} // namespace

QString contentTypeForFile(const QString &fileName)
{
    static const QHash<QString, QString> types{
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("css"), QStringLiteral("text/css")},
        {QStringLiteral("js"), QStringLiteral("application/javascript")},
        {QStringLiteral("ico"), QStringLiteral("image/x-icon")},
    };
    // Only the part after the last dot counts: "app.min.JS" gives "js".
    return types.value(QFileInfo(fileName).suffix().toLower(), QStringLiteral("application/octet-stream"));
}

// Returns true on each path, even after a failed write, which is only logged here.
bool respondWithStaticFile(const HttpRequest &request, HttpConnection &connection, QString &errorText)
{
    const QString resourcePath = findResource(request.path);
    if (resourcePath.isEmpty()) {
        respondNotFound(connection, errorText);
        return true;
    }
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qInfo() << "Error opening" << resourcePath;
        respondNotFound(connection, errorText);
        return true;
    }
    const HttpResponse response = makeContentResponse(file.readAll(), contentTypeForFile(resourcePath));
    if (!connection.writeResponse(response, errorText))
        qInfo() << "Error writing static response";
    return true;
}

} // namespace LicenseServer
