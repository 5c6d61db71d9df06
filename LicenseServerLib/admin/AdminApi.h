#pragma once

#include <QJsonObject>
#include <QString>

#include <atomic>

namespace LicenseServer {

class AdminAccess;
class ClientRegistry;
class ClusterNode;
class HoldOffs;
class HttpConnection;
class NameHasher;
class RemovalMailbox;
class ResumableLeases;
class UsageJournal;
struct HttpRequest;

// What ends leases here, whoever asked: the registry ends them, the seats
// kept for resuming go back, the holders are held off. With the journal on,
// every action is kept in its audit trail.
struct LeaseRemoval {
    ClientRegistry &registry;
    HoldOffs &holdOffs;
    ResumableLeases *resumables = nullptr;
    UsageJournal *journal = nullptr;
};

// What the admin API checks and acts on.
struct AdminParts {
    AdminAccess &access;
    LeaseRemoval removal;
    // Set by an administrator: no new seat is granted here.
    std::atomic<bool> &draining;
    // hideUserNames: names given plainly are looked for by their hashes.
    const NameHasher &names;
    // Cluster mode: the nodes' seat records, and their mailboxes; else null.
    const ClusterNode *cluster = nullptr;
    RemovalMailbox *mailbox = nullptr;
};

// Answers a request under /admin/: the address is checked first (403), then
// the bearer token (401), and only then the path (404) and the method (405).
// Every refusal and every action is logged at warning level with the peer;
// refusals at most a few a minute.
//   POST /admin/leases/remove  {"lease": ID} | {"user": NAME} | {"host": NAME}, optional "holdOff": seconds
//   POST /admin/drain, POST /admin/undrain
//   GET /admin/audit?from=YYYY-MM-DD&to=YYYY-MM-DD  the journal's audit trail
// With the admin API off (no token file, parts null) every such path is unknown.
// In cluster mode a removal asked of one node is also sent to the nodes whose
// seat records match; the answer names them under "forwarded".
bool respondToAdmin(const HttpRequest &request, HttpConnection &connection, const AdminParts *parts,
                    QString &errorText);

// Carries out a removal another node forwarded (its mailbox's request).
void endLeasesForAnotherNode(const LeaseRemoval &removal, const QJsonObject &request);

} // namespace LicenseServer
