#pragma once

#include <QString>

namespace LicenseServer {

class HttpConnection;
struct HttpRequest;
struct ServerContext;

// Answers one request by its path, from the route table: each endpoint is
// one row there and one handler function. Paths are compared whole (or as a
// prefix where the row says so) and case-sensitively; the method plays no
// part. Anything else gets the not-found page.
void routeRequest(const HttpRequest &request, HttpConnection &connection, ServerContext &context);

// A request that cannot be read (not HTTP, or an acquire that is not one): a
// warning with the peer and the reason, at most a few a minute.
void warnOfMalformedRequest(const QString &peer, const QString &reason);

} // namespace LicenseServer
