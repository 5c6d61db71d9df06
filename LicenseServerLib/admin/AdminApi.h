#pragma once

#include <QJsonObject>
#include <QString>

namespace LicenseServer {

class HttpConnection;
struct HttpRequest;
struct ServerContext;

// Answers a request under /admin/: the address is checked first (403), then
// the bearer token (401), and only then the path (404) and the method (405).
// Every refusal and every action is logged at warning level with the peer;
// refusals at most a few a minute.
//   POST /admin/leases/remove  {"lease": ID} | {"user": NAME} | {"host": NAME}, optional "holdOff": seconds
//   POST /admin/drain, POST /admin/undrain
//   GET /admin/audit?from=YYYY-MM-DD&to=YYYY-MM-DD  the journal's audit trail
// With the admin API off (no token file) every such path is unknown.
// In cluster mode a removal asked of one node is also sent to the nodes whose
// seat records match; the answer names them under "forwarded".
bool respondToAdmin(const HttpRequest &request, HttpConnection &connection, ServerContext &context,
                    QString &errorText);

// Carries out a removal another node forwarded (its mailbox's request).
void endLeasesForAnotherNode(ServerContext &context, const QJsonObject &request);

} // namespace LicenseServer
