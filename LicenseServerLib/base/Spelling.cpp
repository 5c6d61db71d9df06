/*
 * Picks the candidate with the smallest Levenshtein distance to a word, which editDistance
 * computes in a single row of the usual table.
 */
#include "base/Spelling.h"

#include <algorithm>
#include <vector>

namespace LicenseServer {

namespace {

// Edits needed to turn a into b, letter case aside.
int editDistance(const QString &a, const QString &b)
{
    // After round i, row[j] is the distance from the first i letters of a to the first j of b. For
    // i = 0 that is j insertions.
    std::vector<int> row(static_cast<size_t>(b.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = static_cast<int>(j);
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            // Still the previous round's value, which the next column needs as its diagonal once
            // this cell is overwritten.
            const int above = row[static_cast<size_t>(j)];
            const bool same = a[i - 1].toLower() == b[j - 1].toLower();
            row[static_cast<size_t>(j)] = std::min({above + 1, row[static_cast<size_t>(j) - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

} // namespace

QString closestWord(const QString &word, const QStringList &candidates)
{
    QString closest;
    // With the strict comparison below, 3 admits distances 0 to 2, and the earlier candidate wins
    // a tie.
    int closestDistance = 3;
    for (const QString &candidate : candidates) {
        const int distance = editDistance(word, candidate);
        if (distance < closestDistance) {
            closest = candidate;
            closestDistance = distance;
        }
    }
    return closest;
}

} // namespace LicenseServer
