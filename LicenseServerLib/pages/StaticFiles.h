#pragma once

#include <QString>

namespace LicenseServer {

class HttpConnection;
struct HttpRequest;

// Content type by lower-cased file suffix; application/octet-stream otherwise.
QString contentTypeForFile(const QString &fileName);

// Answers with the compiled-in file under :/static/ named by the request path,
// or with the not-found page. Returns true; errorText holds a failed write.
bool respondWithStaticFile(const HttpRequest &request, HttpConnection &connection, QString &errorText);

} // namespace LicenseServer
