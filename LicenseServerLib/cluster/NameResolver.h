#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/socket.h>

namespace LicenseServer {

// One address to connect to.
struct SocketAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = 0;
    int protocol = 0;
};

// Host names looked up within a time limit. The system's lookup takes as
// long as the resolver lets it, and no caller with a deadline may wait that
// long: a lookup still running at the deadline goes on on a thread of its
// own and its answer is kept for the next caller. Answers are kept for a
// while, failures for a second; a numeric address never waits.
class NameResolver {
public:
    // The system's lookup: 0 and the addresses, or a getaddrinfo error code.
    using Lookup = std::function<int(const QByteArray &host, const QByteArray &port, std::vector<SocketAddress> &)>;

    static constexpr std::chrono::seconds answerLifetime{30};
    static constexpr std::chrono::seconds failureLifetime{1};

    explicit NameResolver(Lookup lookup = systemLookup);

    bool resolve(const QByteArray &host, const QByteArray &port, const QDeadlineTimer &deadline,
                 std::vector<SocketAddress> &addresses, QString &errorText);

    static int systemLookup(const QByteArray &host, const QByteArray &port, std::vector<SocketAddress> &addresses);

private:
    struct Answer;
    std::shared_ptr<Answer> answerFor(const QByteArray &name, const QByteArray &host, const QByteArray &port);

    const Lookup m_lookup;
    std::mutex m_mutex;
    QHash<QByteArray, std::shared_ptr<Answer>> m_answers; // by "host:port"
};

} // namespace LicenseServer
