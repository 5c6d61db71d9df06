// Linux: sockets, epoll, a pipe for wake-ups, and the resolver for SRV.
#include "Platform.h"

#include <arpa/nameser.h>
#include <cerrno>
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
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nivralic {

namespace {

// Adds O_NONBLOCK to the flags already set, so the descriptor's other flags survive.
bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

// Ready also covers errors and hang-ups, which poll reports unasked: the caller's next call on the
// socket brings the failure itself to light, as SO_ERROR does in connectSocket.
WaitEnd waitFor(Socket socket, bool forWrite, int64_t deadlineMs, Socket cancel)
{
    pollfd entries[2] = {{static_cast<int>(socket), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                         {static_cast<int>(cancel), POLLIN, 0}};
    for (;;) {
        // The time left is worked out anew on each turn, so a signal does not start the wait over.
        // The cancel entry counts only when there is one.
        const int count = ::poll(entries, cancel != noSocket ? 2 : 1, remainingMs(deadlineMs));
        if (count < 0 && errno == EINTR)
            continue;
        // A poll that fails for another reason than a signal ends like a passed deadline.
        if (count <= 0)
            return WaitEnd::TimedOut;
        // Looked at first: when both are ready, the wait counts as cancelled.
        if (cancel != noSocket && entries[1].revents)
            return WaitEnd::Cancelled;
        return WaitEnd::Ready;
    }
}

// Tries the addresses found in turn until one connects, the wait is cancelled or none is left.
// They share one deadline. On failure error holds the text of the last address tried, and a cancel
// is told apart by cancelled alone.
Socket connectSocket(const std::string &host, int port, int64_t deadlineMs, Socket cancel, std::string &error,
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
    // Stands only when the loop has no address to try; a failed attempt overwrites it.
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
        // A non-blocking connect that is under way reports EINPROGRESS. The socket turns writable
        // once the attempt is decided, for good or bad, and SO_ERROR then tells which.
        if (result != 0 && errno == EINPROGRESS) {
            const WaitEnd end = waitFor(fd, true, deadlineMs, cancel);
            cancelled = end == WaitEnd::Cancelled;
            // Preset for a wait that did not end in Ready: a timeout, and a cancel too, then takes
            // the failure branch below, which closes the socket.
            int socketError = ETIMEDOUT;
            socklen_t length = sizeof socketError;
            if (end == WaitEnd::Ready)
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length);
            result = socketError == 0 ? 0 : -1;
            // Put into errno so that the branch below words this failure like one that connect
            // reported at once.
            errno = socketError;
        }
        if (result == 0) {
            // Without Nagle's delay a small message goes out at once instead of waiting for
            // earlier data to be acknowledged.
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

// Loops until everything is taken or the socket has no more room. sent is set for every result, so
// after WouldBlock the caller can go on at data + sent: of 10000 bytes with room for 6000, it is
// 6000. A size of 0 is Done at once.
IoResult sendSome(Socket socket, const char *data, size_t size, size_t &sent)
{
    sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL makes a send on a closed connection fail with EPIPE; the SIGPIPE it would
        // raise otherwise ends the process by default.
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

// The limit is checked before each read, not within one, so into can end up to 4095 bytes above
// it: with a limit of 5000, a full first chunk leaves 4096, and a second may bring it to 8192.
// Bytes already in into count towards the limit.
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
            // Zero is the peer's close. Bytes that came before it are handed over first as Done;
            // the next call meets the close again and returns Closed.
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

// The epoll instance, made together with the Poller; the descriptor is negative when that failed,
// which isValid reports.
struct Poller::State {
    int descriptor = ::epoll_create1(EPOLL_CLOEXEC);
};

Poller::Poller() : m_state(std::make_unique<State>()) {}

Poller::~Poller()
{
    if (m_state->descriptor >= 0)
        ::close(m_state->descriptor);
}

bool Poller::isValid() const
{
    return m_state->descriptor >= 0;
}

namespace {

// EPOLLRDHUP is asked for in every case, so the peer's close shows even when neither reading nor
// writing is wanted. The tag comes back untouched in Ready.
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
    return ::epoll_ctl(m_state->descriptor, EPOLL_CTL_ADD, static_cast<int>(socket), &event) == 0;
}

// Replaces the events and the tag as a whole: what is not asked for again is no longer watched. It
// fails for a socket that was not added.
bool Poller::change(Socket socket, void *tag, bool wantRead, bool wantWrite)
{
    epoll_event event = eventFor(tag, wantRead, wantWrite);
    return ::epoll_ctl(m_state->descriptor, EPOLL_CTL_MOD, static_cast<int>(socket), &event) == 0;
}

void Poller::remove(Socket socket)
{
    ::epoll_ctl(m_state->descriptor, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

void Poller::wait(std::vector<Ready> &ready, int timeoutMs)
{
    // One call hands over at most 256 sockets. The watching is level-triggered, so when 300 are
    // ready, the other 44 stay ready for a later wait.
    epoll_event events[256];
    ready.clear();
    int count;
    do {
        count = ::epoll_wait(m_state->descriptor, events, 256, timeoutMs);
    } while (count < 0 && errno == EINTR);
    // After an error count is negative and ready stays empty. Close, hang-up and error are passed
    // on as readable, so that the owner meets them when it reads.
    for (int i = 0; i < count; ++i)
        ready.push_back({events[i].data.ptr, (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
                         (events[i].events & EPOLLOUT) != 0});
}

Wakeup::Wakeup()
{
    int ends[2];
    // Neither end may block: ring must not hang on a full pipe, and drain relies on an empty one
    // ending its loop. On failure both members stay noSocket.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_read = ends[0];
        m_write = ends[1];
    }
}

Wakeup::~Wakeup()
{
    if (m_read != noSocket) {
        ::close(static_cast<int>(m_read));
        ::close(static_cast<int>(m_write));
    }
}

void Wakeup::ring()
{
    const char byte = 1;
    // Only an interrupted write is repeated. On a full pipe the byte is dropped, which loses
    // nothing: the unread ones already wake the waiter.
    while (::write(static_cast<int>(m_write), &byte, 1) < 0 && errno == EINTR) {
    }
}

void Wakeup::drain()
{
    char bytes[64];
    // Takes the pending rings together, so several rings may make one wake-up.
    while (::read(static_cast<int>(m_read), bytes, sizeof bytes) > 0) {
    }
}

bool randomBytes(unsigned char *bytes, size_t size)
{
    size_t got = 0;
    // getrandom may give fewer bytes than asked or be interrupted, so the loop goes on behind what
    // it has. On false the buffer may be partly filled.
    while (got < size) {
        const ssize_t done = ::getrandom(bytes + got, size - got, 0);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        got += static_cast<size_t>(done);
    }
    return true;
}

std::string loginName()
{
    passwd entry;
    passwd *found = nullptr;
    char buffer[4096];
    // A user without an entry gives 0 with found null, hence both checks. The name lies in buffer
    // and is copied into the result before that goes away.
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    const std::string user = environment("USER");
    // The last resort is the numeric user id as text, such as 1000.
    return user.empty() ? std::to_string(::getuid()) : user;
}

std::string hostName()
{
    char name[256] = {};
    // The last byte is held back and stays zero, so the name is terminated even if it was cut.
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

namespace {

// $HOME, else the user's entry in the password database.
std::string homeDirectory()
{
    std::string home = environment("HOME");
    if (home.empty()) {
        passwd entry;
        passwd *found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
            home = found->pw_dir;
    }
    return home;
}

// $name, else home's folder below.
std::string xdgDirectory(const char *name, const char *below)
{
    const std::string xdg = environment(name);
    // A variable set to nothing counts as unset.
    if (!xdg.empty())
        return xdg;
    const std::string home = homeDirectory();
    // Without a home the result is empty; appending anyway would name a folder at the root, such
    // as /.config.
    return home.empty() ? std::string() : home + below;
}

} // namespace

std::string userConfigDirectory()
{
    return xdgDirectory("XDG_CONFIG_HOME", "/.config");
}

std::string userStateDirectory()
{
    return xdgDirectory("XDG_STATE_HOME", "/.local/state");
}

std::string systemConfigDirectory()
{
    return "/etc";
}

std::vector<SrvRecord> lookupSrv(const std::string &name)
{
    std::vector<SrvRecord> records;
    // A resolver state of its own keeps this lookup apart from those of other threads; res_nclose
    // below gives it back.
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
            // An answer may hold other types too, such as a CNAME. Seven bytes are the least for
            // an SRV record: three 16-bit numbers take 6, and the shortest name takes 1.
            if (::ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_srv
                || ns_rr_rdlen(record) < 7)
                continue;
            const unsigned char *data = ns_rr_rdata(record);
            char target[NS_MAXDNAME];
            // The target starts behind the 6 bytes of numbers. The expansion needs the bounds of
            // the whole message, since a compressed name points back into it.
            if (::dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0)
                continue;
            // The numbers come in network byte order, which ns_get16 resolves: the bytes 1 and 187
            // make port 443.
            records.push_back({static_cast<int>(ns_get16(data)), static_cast<int>(ns_get16(data + 2)),
                               static_cast<int>(ns_get16(data + 4)), target});
        }
    }
    ::res_nclose(&state);
    return records;
}

} // namespace nivralic
