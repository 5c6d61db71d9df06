#pragma once

#include "cluster/ClusterDirectory.h"
#include "usage/JournalRows.h"

#include <QList>
#include <QString>

#include <vector>

namespace LicenseServer {

// A node a cluster-wide report asked for its journal's rows, and whether
// its rows are in.
struct NodeAnswer {
    QString node;
    QString address;
    bool answered = false;
    QString errorText;
};

// Puts the cluster's journal of a range together in merged: this node's own
// rows, then each other member's, asked at its address (GET /usage/rows)
// one after another, each within its own time limit. A member that does not
// answer whole has none of its rows kept, and is named with why.
class ClusterReports {
public:
    static constexpr int connectTimeoutMs = 3000;
    // Without a byte for this long a member is taken as not answering.
    static constexpr int readTimeoutMs = 15000;

    static std::vector<NodeAnswer> gather(MergedJournal &merged, const QString &ownJournal, const QString &ownName,
                                          const QList<ClusterMember> &members, const UsageQuery &query);

private:
    static bool fetchRows(MergedJournal &merged, const ClusterMember &member, const UsageQuery &query,
                          QString &errorText);
};

} // namespace LicenseServer
