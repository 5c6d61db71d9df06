// What the operating systems share: the clock, the environment and files.
#include "Platform.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace nivralic {

// A steady clock does not jump when the system time is set, so deadlines built on it hold.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int remainingMs(int64_t deadlineMs)
{
    const int64_t left = deadlineMs - nowMs();
    // The cap keeps the cast within int: 5000000 ms left give 3600000, while 250 give 250.
    return left <= 0 ? 0 : static_cast<int>(left > 3600000 ? 3600000 : left);
}

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    // An unset variable reads the same as an empty one.
    return value ? value : std::string();
}

bool readTextFile(const std::string &path, std::string &text, size_t limit)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    text.assign(limit, '\0');
    file.read(&text[0], static_cast<std::streamsize>(limit));
    // Trims to what was read; a longer file is cut at limit.
    text.resize(static_cast<size_t>(file.gcount()));
    return true;
}

} // namespace nivralic
