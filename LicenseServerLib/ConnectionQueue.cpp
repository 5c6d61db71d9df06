#include "ConnectionQueue.h"

#include <chrono>
#include <unistd.h>

namespace LicenseServer {

// Every pending connection has a waiting worker of its own: a worker whose
// wait times out looks at the queue, under the same lock, before it ends.
bool ConnectionQueue::offer(qintptr socketDescriptor)
{
    const std::lock_guard<std::mutex> locker(mutex);
    if (closed || waiting <= pending.size())
        return false;
    pending.push_back(socketDescriptor);
    available.notify_one();
    return true;
}

bool ConnectionQueue::take(qintptr &socketDescriptor, int timeoutMs)
{
    std::unique_lock<std::mutex> locker(mutex);
    ++waiting;
    available.wait_for(locker, std::chrono::milliseconds(timeoutMs), [this] { return closed || !pending.empty(); });
    --waiting;
    if (closed || pending.empty())
        return false;
    socketDescriptor = pending.front();
    pending.pop_front();
    return true;
}

void ConnectionQueue::close()
{
    const std::lock_guard<std::mutex> locker(mutex);
    closed = true;
    for (const qintptr descriptor : pending)
        ::close(static_cast<int>(descriptor));
    pending.clear();
    available.notify_all();
}

} // namespace LicenseServer
