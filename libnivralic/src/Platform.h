// Every call to the operating system the library makes, behind one small
// interface: sockets and waiting on them, a wake-up a thread can wait on,
// the names of the user and the machine, the environment and DNS SRV.
// Platform.cpp is the POSIX build of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nivralic {

using Socket = intptr_t;
constexpr Socket noSocket = -1;

// Milliseconds of a monotonic clock.
int64_t nowMs();

enum class IoResult { Done, WouldBlock, Closed, Failed };

// Connects to host:port (a name or an address) by deadlineMs; noSocket with
// error set on failure. The socket does not block.
Socket connectSocket(const std::string &host, int port, int64_t deadlineMs, int cancelFd, std::string &error,
                     bool &cancelled);
void closeSocket(Socket socket);
// Sends what the socket takes now; sent is how much.
IoResult sendSome(Socket socket, const char *data, size_t size, size_t &sent);
// Receives what has come, appended to into.
IoResult receiveSome(Socket socket, std::string &into, size_t limit);

// Many sockets waited on at once, each with a tag of its owner's; a wait
// costs what is ready, not what is watched (epoll here).
class Poller {
public:
    struct Ready {
        void *tag;
        bool readable; // also on hang-up and errors
        bool writable;
    };

    Poller();
    ~Poller();
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;
    bool isValid() const { return m_descriptor >= 0; }

    // The peer's close is always watched; whatever it sends and room to
    // send when asked.
    bool add(Socket socket, void *tag, bool wantRead, bool wantWrite);
    bool change(Socket socket, void *tag, bool wantRead, bool wantWrite);
    void remove(Socket socket);
    // Up to timeoutMs (negative: no limit); ready holds what is ready.
    void wait(std::vector<Ready> &ready, int timeoutMs);

private:
    int m_descriptor = -1;
};
// Waits for one socket, or for cancelFd (when not negative) to ring.
enum class WaitEnd { Ready, TimedOut, Cancelled };
WaitEnd waitFor(Socket socket, bool forWrite, int64_t deadlineMs, int cancelFd);

// A pipe one thread rings and another waits on among its sockets.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;
    bool isValid() const { return m_read >= 0; }
    void ring();
    void drain();
    int readEnd() const { return m_read; }

private:
    int m_read = -1;
    int m_write = -1;
};

std::string loginName();
std::string hostName();
std::string environment(const char *name);
// The user's configuration directory ($XDG_CONFIG_HOME or ~/.config).
std::string userConfigDirectory();
bool readTextFile(const std::string &path, std::string &text, size_t limit);

struct SrvRecord {
    int priority;
    int weight;
    int port;
    std::string target;
};
// The SRV records of name, looked up through the machine's resolver with
// its search domains; empty when there are none.
std::vector<SrvRecord> lookupSrv(const std::string &name);

} // namespace nivralic
