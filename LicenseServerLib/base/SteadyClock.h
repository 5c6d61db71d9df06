#pragma once

#include <QtGlobal>

#include <chrono>

namespace LicenseServer {

// Milliseconds of the monotonic clock: for time-outs and deadlines, which a
// change of the wall clock must not move.
inline qint64 steadyNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace LicenseServer
