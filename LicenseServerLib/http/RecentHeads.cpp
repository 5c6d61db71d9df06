/*
 * Compares a head byte for byte with the kept ones, skipping empty slots, and overwrites slots in
 * turn, wrapping after the eighth.
 */
#include "http/RecentHeads.h"

#include <cstring>

namespace LicenseServer {

const ParsedHead *RecentHeads::find(const char *head, int length) const
{
    for (const ParsedHead &kept : m_heads) {
        if (kept.bytes.size() == length && length > 0 && std::memcmp(kept.bytes.constData(), head, length) == 0)
            return &kept;
    }
    return nullptr;
}

void RecentHeads::keep(ParsedHead head)
{
    m_heads[m_next] = std::move(head);
    m_next = (m_next + 1) % capacity;
}

} // namespace LicenseServer
