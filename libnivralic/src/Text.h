// Small text helpers the reader and the server lists share.
#pragma once

#include <string>

namespace nivralic {

// text without the blanks (and line ends) at either end.
inline std::string trimmed(const std::string &text)
{
    const char *const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace nivralic
