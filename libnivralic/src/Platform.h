// Every call to the operating system the library makes, behind one small
// interface: sockets and waiting on them, a wake-up a thread can wait on,
// the names of the user and the machine, the environment and DNS SRV.
// PlatformPosix.cpp builds it for Linux (epoll), PlatformWindows.cpp for
// Windows (Winsock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nivralic {

using Socket = intptr_t;
constexpr Socket noSocket = -1;

// Milliseconds of a monotonic clock.
int64_t nowMs();
// What is left until deadlineMs, for a wait: 0 when it passed, at most an hour.
int remainingMs(int64_t deadlineMs);

enum class IoResult { Done, WouldBlock, Closed, Failed };

// Connects to host:port (a name or an address) by deadlineMs; noSocket with
// error set on failure. The socket does not block.
// cancel, when not noSocket, is a Wakeup's read end that ends the wait.
Socket connectSocket(const std::string &host, int port, int64_t deadlineMs, Socket cancel, std::string &error,
                     bool &cancelled);
void closeSocket(Socket socket);
// Sends what the socket takes now; sent is how much.
IoResult sendSome(Socket socket, const char *data, size_t size, size_t &sent);
// Receives what has come, appended to into.
IoResult receiveSome(Socket socket, std::string &into, size_t limit);

// Many sockets waited on at once, each with a tag of its owner's; a wait
// costs what is ready, not what is watched (with epoll; WSAPoll on Windows
// goes through the list).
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
    bool isValid() const;

    // The peer's close is always watched; whatever it sends and room to
    // send when asked.
    bool add(Socket socket, void *tag, bool wantRead, bool wantWrite);
    bool change(Socket socket, void *tag, bool wantRead, bool wantWrite);
    void remove(Socket socket);
    // Up to timeoutMs (negative: no limit); ready holds what is ready.
    void wait(std::vector<Ready> &ready, int timeoutMs);

private:
    struct State;
    std::unique_ptr<State> m_state;
};
// Waits for one socket, or for cancel (when not noSocket) to ring.
enum class WaitEnd { Ready, TimedOut, Cancelled };
WaitEnd waitFor(Socket socket, bool forWrite, int64_t deadlineMs, Socket cancel);

// What one thread rings and another waits on among its sockets: a pipe, or
// a connected pair of loopback sockets where a pipe cannot be polled.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;
    bool isValid() const { return m_read != noSocket; }
    void ring();
    void drain();
    Socket readEnd() const { return m_read; }

private:
    Socket m_read = noSocket;
    Socket m_write = noSocket;
};

// From the system's source of randomness.
bool randomBytes(unsigned char *bytes, size_t size);

std::string loginName();
std::string hostName();
std::string environment(const char *name);
// The user's configuration directory ($XDG_CONFIG_HOME or ~/.config).
std::string userConfigDirectory();
// Where the user's programs keep state ($XDG_STATE_HOME or ~/.local/state;
// %LOCALAPPDATA% on Windows).
std::string userStateDirectory();
// The machine's (/etc; %ProgramData% on Windows).
std::string systemConfigDirectory();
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
