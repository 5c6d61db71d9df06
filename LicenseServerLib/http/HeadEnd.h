#pragma once

#include <cstddef>

namespace LicenseServer {

// Finds the end of an HTTP head: the first empty line, with lines ending in
// LF or CR LF. Fed one byte at a time. Free of Qt, so that the benchmark's
// load generator reads heads the same way.
class HeadEndScanner {
public:
    // Returns true once the byte completes the head.
    bool feed(char byte);

private:
    int m_state = 0;
};

// The length of the head at the start of the bytes, its empty line
// included, or -1 while it is incomplete.
long headLength(const char *data, size_t size);

} // namespace LicenseServer
