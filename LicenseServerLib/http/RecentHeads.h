#pragma once

#include "http/HttpMessages.h"

#include <QStringList>

#include <array>

namespace LicenseServer {

// A request head as it came, and what it parses to.
struct ParsedHead {
    QByteArray bytes; // up to and with the empty line; empty when not kept
    QStringList requestLine; // the request line simplified, split at its spaces
    HttpHeaders headers; // as a request gets them: "Content-Length" is bodyLength
    qint64 bodyLength = 0;
};

// The last few heads parsed, kept whole. A client sends the same head with
// every heartbeat, and the clients of one server send very few different
// ones: a head equal to one kept is taken without being parsed again.
class RecentHeads {
public:
    // A longer head is parsed each time: a thread keeps little.
    static constexpr int longestKept = 1024;

    // The head kept with exactly these bytes, or null.
    const ParsedHead *find(const char *head, int length) const;
    // In place of the one kept longest.
    void keep(ParsedHead head);

private:
    static constexpr size_t capacity = 8;
    std::array<ParsedHead, capacity> m_heads;
    size_t m_next = 0;
};

} // namespace LicenseServer
