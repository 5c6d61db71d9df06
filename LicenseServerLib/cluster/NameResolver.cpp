/*
 * Looks up host names while the caller waits no longer than its deadline. A request first finds or
 * starts a shared entry for its host and port, then waits on that entry, so callers asking for the
 * same name share one lookup. One mutex guards the table and each entry has its own for the
 * result; shared pointers keep an entry alive for a lookup that outlasts its callers.
 */
#include "cluster/NameResolver.h"

#include <condition_variable>
#include <cstring>
#include <thread>

#include <netdb.h>

namespace LicenseServer {

// A lookup, running or done; shared with the thread that runs it.
struct NameResolver::Answer {
    // Guards all the fields below, which the lookup's thread writes and waiting callers read.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
    std::vector<SocketAddress> addresses;
    std::chrono::steady_clock::time_point finishedAt;

    // A running lookup is never stale, so a slow one is joined and not started again. With the
    // lifetimes of 30 and 1 seconds, an address found 20 seconds ago is still used, a failure 2
    // seconds old is not.
    bool isStale(std::chrono::steady_clock::time_point now)
    {
        const std::lock_guard<std::mutex> locker(mutex);
        return finished && now - finishedAt > (error == 0 ? answerLifetime : failureLifetime);
    }
};

NameResolver::NameResolver(Lookup lookup) : m_lookup(std::move(lookup)) {}

int NameResolver::systemLookup(const QByteArray &host, const QByteArray &port, std::vector<SocketAddress> &addresses)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int error = ::getaddrinfo(host.constData(), port.constData(), &hints, &found);
    if (error != 0)
        return error;
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        SocketAddress address;
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        address.family = entry->ai_family;
        address.protocol = entry->ai_protocol;
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return 0;
}

// The kept answer, or a lookup started now. A numeric address is looked up
// at once: it costs no name service.
std::shared_ptr<NameResolver::Answer> NameResolver::answerFor(const QByteArray &name, const QByteArray &host,
                                                              const QByteArray &port)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    // A reference into the table, valid because m_mutex stays locked; replacing a stale entry does
    // not disturb callers still holding the old one.
    std::shared_ptr<Answer> &answer = m_answers[name];
    if (answer && !answer->isStale(std::chrono::steady_clock::now()))
        return answer;
    answer = std::make_shared<Answer>();
    // Captures copies and not this, so the detached thread needs nothing of the resolver itself.
    const auto run = [lookup = m_lookup, answer, host, port] {
        std::vector<SocketAddress> addresses;
        const int error = lookup(host, port, addresses);
        // Locked only after the lookup: wait_for must retake this mutex to return, so holding it
        // meanwhile would keep callers past their deadline.
        const std::lock_guard<std::mutex> locker(answer->mutex);
        answer->error = error;
        answer->addresses = std::move(addresses);
        answer->finished = true;
        answer->finishedAt = std::chrono::steady_clock::now();
        answer->done.notify_all();
    };
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *numeric = nullptr;
    const bool isNumeric = ::getaddrinfo(host.constData(), nullptr, &hints, &numeric) == 0;
    if (numeric)
        ::freeaddrinfo(numeric);
    if (isNumeric)
        run();
    else
        std::thread(run).detach();
    return answer;
}

bool NameResolver::resolve(const QByteArray &host, const QByteArray &port, const QDeadlineTimer &deadline,
                           std::vector<SocketAddress> &addresses, QString &errorText)
{
    const std::shared_ptr<Answer> answer = answerFor(host + ':' + port, host, port);
    std::unique_lock<std::mutex> lock(answer->mutex);
    // A deadline already passed gives a wait of 0, which still returns an answer that is finished.
    const auto wait = std::chrono::milliseconds(qMax<qint64>(0, deadline.remainingTime()));
    if (!answer->done.wait_for(lock, wait, [&answer] { return answer->finished; })) {
        errorText = QStringLiteral("name lookup of %1 not done within the time-out").arg(QString::fromUtf8(host));
        return false;
    }
    if (answer->error != 0) {
        errorText = QString::fromLocal8Bit(::gai_strerror(answer->error));
        return false;
    }
    addresses = answer->addresses;
    return true;
}

} // namespace LicenseServer
