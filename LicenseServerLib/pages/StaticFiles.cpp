/*
 * Answers requests for compiled-in files from a table in memory. The request path serves purely as
 * a lookup key and is not opened as a file name; a path without an entry gets the not-found
 * response. The table is filled on first use and stays constant afterwards, so connections share
 * it without a lock.
 */
#include "pages/StaticFiles.h"

#include "http/HttpConnection.h"

#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace LicenseServer {

namespace {

struct StaticFile {
    QByteArray content;
    QString contentType;
};

// Every compiled-in file under :/static/, keyed by its request path and
// kept uncompressed: read once, on the first request for any of them.
const QHash<QString, StaticFile> &staticFiles()
{
    // Initialisation of a local static runs once even when several threads arrive together; the
    // others wait until the table is complete.
    static const QHash<QString, StaticFile> files = [] {
        QHash<QString, StaticFile> found;
        QDirIterator it(QStringLiteral(":/static/"), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString resourcePath = it.next();
            QFile file(resourcePath);
            // A file that cannot be opened is left out, and since the table is not built again,
            // its path answers not found until the process ends.
            if (!file.open(QIODevice::ReadOnly)) {
                qInfo() << "Error opening" << resourcePath;
                continue;
            }
            // Dropping the leading colon turns ":/static/app.css" into "/static/app.css", the form
            // looked up from the request. The match is exact, including case.
            found.insert(resourcePath.mid(1), StaticFile{file.readAll(), contentTypeForFile(resourcePath)});
        }
        return found;
    }();
    return files;
}

void respondNotFound(HttpConnection &connection, QString &errorText)
{
    if (!connection.writeResponse(makeNotFoundResponse(), errorText))
        qInfo().noquote() << "Error writing not found response to" << connection.stream().peerText();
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
    // suffix() takes what follows the last dot, so "app.min.JS" gives "js"; a name without a dot
    // falls to the default.
    return types.value(QFileInfo(fileName).suffix().toLower(), QStringLiteral("application/octet-stream"));
}

// Directory entries are not served: they get the not-found page.
bool respondWithStaticFile(const HttpRequest &request, HttpConnection &connection, QString &errorText)
{
    // The iterator stays valid through the write because the table is never modified.
    const auto found = staticFiles().constFind(request.path);
    if (found == staticFiles().cend()) {
        respondNotFound(connection, errorText);
        return true;
    }
    if (!connection.writeResponse(makeContentResponse(found->content, found->contentType), errorText))
        qInfo().noquote() << "Error writing static response to" << connection.stream().peerText();
    return true;
}

} // namespace LicenseServer
