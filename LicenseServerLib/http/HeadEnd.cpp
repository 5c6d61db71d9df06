#include "http/HeadEnd.h"

namespace LicenseServer {

bool HeadEndScanner::feed(char byte)
{
    // States: 0 inside a line, 1 after CR, 2 after a line end,
    // 3 after a line end and a CR, 4 end of head.
    static constexpr int onCr[] = {1, 1, 3, 1};
    static constexpr int onLf[] = {2, 2, 4, 4};
    if (byte == '\r')
        m_state = onCr[m_state];
    else if (byte == '\n')
        m_state = onLf[m_state];
    else
        m_state = 0;
    return m_state == 4;
}

long headLength(const char *data, size_t size)
{
    HeadEndScanner scanner;
    for (size_t i = 0; i < size; ++i) {
        if (scanner.feed(data[i]))
            return static_cast<long>(i + 1);
    }
    return -1;
}

} // namespace LicenseServer
