#include "Platform.h"

#include <arpa/nameser.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <resolv.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace nivralic {

namespace {

int remainingMs(int64_t deadlineMs)
{
    const int64_t left = deadlineMs - nowMs();
    return left <= 0 ? 0 : static_cast<int>(left > 3600000 ? 3600000 : left);
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

WaitEnd waitFor(Socket socket, bool forWrite, int64_t deadlineMs, int cancelFd)
{
    pollfd entries[2] = {{static_cast<int>(socket), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                         {cancelFd, POLLIN, 0}};
    for (;;) {
        const int count = ::poll(entries, cancelFd >= 0 ? 2 : 1, remainingMs(deadlineMs));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return WaitEnd::TimedOut;
        if (cancelFd >= 0 && entries[1].revents)
            return WaitEnd::Cancelled;
        return WaitEnd::Ready;
    }
}

Socket connectSocket(const std::string &host, int port, int64_t deadlineMs, int cancelFd, std::string &error,
                     bool &cancelled)
{
    cancelled = false;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    const std::string service = std::to_string(port);
    const int lookup = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
    if (lookup != 0) {
        error = host + ": " + ::gai_strerror(lookup);
        return noSocket;
    }
    Socket connected = noSocket;
    error = host + ":" + service + ": no address";
    for (addrinfo *address = addresses; address && connected == noSocket && !cancelled; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0 || !setNonBlocking(fd)) {
            error = host + ":" + service + ": " + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        int result = ::connect(fd, address->ai_addr, address->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            const WaitEnd end = waitFor(fd, true, deadlineMs, cancelFd);
            cancelled = end == WaitEnd::Cancelled;
            int socketError = ETIMEDOUT;
            socklen_t length = sizeof socketError;
            if (end == WaitEnd::Ready)
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length);
            result = socketError == 0 ? 0 : -1;
            errno = socketError;
        }
        if (result == 0) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connected = fd;
        } else {
            error = host + ":" + service + ": " + std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(addresses);
    return connected;
}

void closeSocket(Socket socket)
{
    if (socket != noSocket)
        ::close(static_cast<int>(socket));
}

IoResult sendSome(Socket socket, const char *data, size_t size, size_t &sent)
{
    sent = 0;
    while (sent < size) {
        const ssize_t done = ::send(static_cast<int>(socket), data + sent, size - sent, MSG_NOSIGNAL);
        if (done > 0) {
            sent += static_cast<size_t>(done);
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return IoResult::WouldBlock;
        } else {
            return IoResult::Failed;
        }
    }
    return IoResult::Done;
}

IoResult receiveSome(Socket socket, std::string &into, size_t limit)
{
    char chunk[4096];
    bool got = false;
    while (into.size() < limit) {
        const ssize_t size = ::recv(static_cast<int>(socket), chunk, sizeof chunk, 0);
        if (size > 0) {
            into.append(chunk, static_cast<size_t>(size));
            got = true;
            // A short read took what there was: asking again would only say so.
            if (static_cast<size_t>(size) < sizeof chunk)
                return IoResult::Done;
        } else if (size == 0) {
            return got ? IoResult::Done : IoResult::Closed;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return got ? IoResult::Done : IoResult::WouldBlock;
        } else {
            return IoResult::Failed;
        }
    }
    return IoResult::Done;
}

Poller::Poller() : m_descriptor(::epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

namespace {

epoll_event eventFor(void *tag, bool wantRead, bool wantWrite)
{
    epoll_event event = {};
    event.events = EPOLLRDHUP | (wantRead ? static_cast<uint32_t>(EPOLLIN) : 0u)
        | (wantWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    event.data.ptr = tag;
    return event;
}

} // namespace

bool Poller::add(Socket socket, void *tag, bool wantRead, bool wantWrite)
{
    epoll_event event = eventFor(tag, wantRead, wantWrite);
    return ::epoll_ctl(m_descriptor, EPOLL_CTL_ADD, static_cast<int>(socket), &event) == 0;
}

bool Poller::change(Socket socket, void *tag, bool wantRead, bool wantWrite)
{
    epoll_event event = eventFor(tag, wantRead, wantWrite);
    return ::epoll_ctl(m_descriptor, EPOLL_CTL_MOD, static_cast<int>(socket), &event) == 0;
}

void Poller::remove(Socket socket)
{
    ::epoll_ctl(m_descriptor, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

void Poller::wait(std::vector<Ready> &ready, int timeoutMs)
{
    epoll_event events[256];
    ready.clear();
    int count;
    do {
        count = ::epoll_wait(m_descriptor, events, 256, timeoutMs);
    } while (count < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i)
        ready.push_back({events[i].data.ptr, (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
                         (events[i].events & EPOLLOUT) != 0});
}

Wakeup::Wakeup()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_read = ends[0];
        m_write = ends[1];
    }
}

Wakeup::~Wakeup()
{
    if (m_read >= 0) {
        ::close(m_read);
        ::close(m_write);
    }
}

void Wakeup::ring()
{
    const char byte = 1;
    while (::write(m_write, &byte, 1) < 0 && errno == EINTR) {
    }
}

void Wakeup::drain()
{
    char bytes[64];
    while (::read(m_read, bytes, sizeof bytes) > 0) {
    }
}

std::string loginName()
{
    passwd entry;
    passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    const std::string user = environment("USER");
    return user.empty() ? std::to_string(::getuid()) : user;
}

std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : std::string();
}

std::string userConfigDirectory()
{
    const std::string xdg = environment("XDG_CONFIG_HOME");
    if (!xdg.empty())
        return xdg;
    std::string home = environment("HOME");
    if (home.empty()) {
        passwd entry;
        passwd *found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
            home = found->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.config";
}

bool readTextFile(const std::string &path, std::string &text, size_t limit)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    text.assign(limit, '\0');
    file.read(&text[0], static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(file.gcount()));
    return true;
}

std::vector<SrvRecord> lookupSrv(const std::string &name)
{
    std::vector<SrvRecord> records;
    struct __res_state state = {};
    if (::res_ninit(&state) != 0)
        return records;
    unsigned char answer[8192];
    const int size = ::res_nsearch(&state, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    ns_msg message;
    if (size > 0 && ::ns_initparse(answer, size, &message) == 0) {
        const int count = ns_msg_count(message, ns_s_an);
        for (int i = 0; i < count; ++i) {
            ns_rr record;
            if (::ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_srv
                || ns_rr_rdlen(record) < 7)
                continue;
            const unsigned char *data = ns_rr_rdata(record);
            char target[NS_MAXDNAME];
            if (::dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0)
                continue;
            records.push_back({static_cast<int>(ns_get16(data)), static_cast<int>(ns_get16(data + 2)),
                               static_cast<int>(ns_get16(data + 4)), target});
        }
    }
    ::res_nclose(&state);
    return records;
}

} // namespace nivralic
