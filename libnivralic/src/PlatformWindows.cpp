// Windows: Winsock (select for one socket, WSAPoll for many), a loopback
// socket pair for wake-ups, and DnsQuery for SRV.
#include "Platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <windns.h>

#include <algorithm>
#include <mutex>

namespace nivralic {

namespace {

// Winsock must be started once per process before its first call.
void startWinsock()
{
    // call_once lets threads race here: one runs the start, the others wait until it is done.
    // connectSocket and the Wakeup constructor call this before they make a socket.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Converts in two passes, the first only to learn the size. A failed conversion gives an empty
// string, like an empty text.
std::string utf8(const wchar_t *text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The size includes the terminating zero, so 1 is an empty text and 0 a failure.
    if (size <= 1)
        return std::string();
    std::string converted(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, &converted[0], size, nullptr, nullptr);
    // Drops the terminating zero that was written too: "ab" gives a size of 3 and a string of 2.
    converted.resize(static_cast<size_t>(size - 1));
    return converted;
}

std::string socketErrorText(int code)
{
    // FormatMessageW allocates the text itself and sets this pointer, so it must go back through
    // LocalFree. It stays null when the system has no text for the code.
    wchar_t *text = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string message = text ? utf8(text) : std::string();
    ::LocalFree(text);
    // System messages end in a full stop and a line break, which would spoil the one-line error
    // that connectSocket builds around them.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    // A code without a text still shows, as in "error 10061".
    return message.empty() ? "error " + std::to_string(code) : message;
}

// Returns false when the mode could not be set; the callers then give the socket up, because their
// loops rely on calls that do not block.
bool setNonBlocking(SOCKET socket)
{
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

} // namespace

// Ready means that the socket can be used or has failed; the caller finds out which from its next
// call, as connectSocket does with SO_ERROR.
WaitEnd waitFor(Socket socket, bool forWrite, int64_t deadlineMs, Socket cancel)
{
    // select, not WSAPoll: older Windows' WSAPoll does not report a failed
    // connect; select names it among the exceptions.
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(static_cast<SOCKET>(socket), forWrite ? &writable : &readable);
    // Watched for either direction, so that a refused connect ends the wait at once instead of
    // running to the deadline.
    FD_SET(static_cast<SOCKET>(socket), &failed);
    if (cancel != noSocket)
        FD_SET(static_cast<SOCKET>(cancel), &readable);
    const int left = remainingMs(deadlineMs);
    // Split into seconds and microseconds: 2500 ms left become 2 and 500000.
    timeval timeout = {left / 1000, (left % 1000) * 1000};
    const int count = ::select(0, &readable, &writable, &failed, &timeout);
    // An error of select ends like a passed deadline.
    if (count <= 0)
        return WaitEnd::TimedOut;
    // A ring wins over a socket that is ready at the same time.
    if (cancel != noSocket && FD_ISSET(static_cast<SOCKET>(cancel), &readable))
        return WaitEnd::Cancelled;
    return WaitEnd::Ready;
}

// Goes through the addresses found until one connects, the wait is cancelled or the list ends. The
// deadline is one for the whole list, not one for each address. The failure code travels in a
// local variable, not in the thread's last error, which later calls may change.
Socket connectSocket(const std::string &host, int port, int64_t deadlineMs, Socket cancel, std::string &error,
                     bool &cancelled)
{
    startWinsock();
    cancelled = false;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    const std::string service = std::to_string(port);
    const int lookup = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
    if (lookup != 0) {
        error = host + ": " + socketErrorText(lookup);
        return noSocket;
    }
    Socket connected = noSocket;
    // Remains only if there was nothing to try.
    error = host + ":" + service + ": no address";
    for (addrinfo *address = addresses; address && connected == noSocket && !cancelled; address = address->ai_next) {
        const SOCKET socket = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (socket == INVALID_SOCKET || !setNonBlocking(socket)) {
            error = host + ":" + service + ": " + socketErrorText(::WSAGetLastError());
            if (socket != INVALID_SOCKET)
                ::closesocket(socket);
            continue;
        }
        int failure = 0;
        if (::connect(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
            failure = ::WSAGetLastError();
            // For a non-blocking connect this means under way, not failed; other codes go straight
            // to the failure branch.
            if (failure == WSAEWOULDBLOCK) {
                const WaitEnd end = waitFor(static_cast<Socket>(socket), true, deadlineMs, cancel);
                cancelled = end == WaitEnd::Cancelled;
                // Holds unless the wait ends in Ready, when SO_ERROR overwrites it with 0 or the
                // real reason. A cancelled attempt therefore also counts as failed, and its socket
                // is closed.
                failure = WSAETIMEDOUT;
                int length = sizeof failure;
                if (end == WaitEnd::Ready)
                    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&failure), &length);
            }
        }
        // From here an attempt has one of two ends: its socket is kept for the caller, which has
        // to close it, or it is closed here.
        if (failure == 0) {
            const BOOL on = TRUE;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
            connected = static_cast<Socket>(socket);
        } else {
            error = host + ":" + service + ": " + socketErrorText(failure);
            ::closesocket(socket);
        }
    }
    ::freeaddrinfo(addresses);
    return connected;
}

void closeSocket(Socket socket)
{
    if (socket != noSocket)
        ::closesocket(static_cast<SOCKET>(socket));
}

// Sends until everything is taken or the socket has no room. sent counts the bytes taken whatever
// the result, so the caller can resume there after WouldBlock.
IoResult sendSome(Socket socket, const char *data, size_t size, size_t &sent)
{
    sent = 0;
    while (sent < size) {
        // send takes its size as an int, so a large buffer goes in pieces of at most 1 MiB: 2.5
        // MiB make pieces of 1, 1 and 0.5 when each is taken whole.
        const int chunk = static_cast<int>(std::min<size_t>(size - sent, 1 << 20));
        const int done = ::send(static_cast<SOCKET>(socket), data + sent, chunk, 0);
        if (done > 0)
            sent += static_cast<size_t>(done);
        else if (done < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK)
            return IoResult::WouldBlock;
        else
            return IoResult::Failed;
    }
    return IoResult::Done;
}

// Reads until the socket is empty or into has reached limit. As a chunk is added whole, into may
// pass limit by up to 4095 bytes. An into that is already full gives Done without a read.
IoResult receiveSome(Socket socket, std::string &into, size_t limit)
{
    char chunk[4096];
    bool got = false;
    while (into.size() < limit) {
        const int size = ::recv(static_cast<SOCKET>(socket), chunk, sizeof chunk, 0);
        if (size > 0) {
            into.append(chunk, static_cast<size_t>(size));
            got = true;
            // A chunk that is not full means the socket held no more just then, which saves a call
            // that would only answer WSAEWOULDBLOCK.
            if (static_cast<size_t>(size) < sizeof chunk)
                return IoResult::Done;
        } else if (size == 0) {
            // Data received before the close is reported first; Closed follows on the next call.
            return got ? IoResult::Done : IoResult::Closed;
        } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            return got ? IoResult::Done : IoResult::WouldBlock;
        } else {
            return IoResult::Failed;
        }
    }
    return IoResult::Done;
}

// Windows cannot watch a socket for the peer's close alone, so a watched
// socket is always watched for reading too: the heartbeat thread then reads
// each answer as it comes instead of a few at once.
struct Poller::State {
    // Two lists in step: tags[i] belongs to sockets[i]. They are separate because WSAPoll needs
    // its entries in one plain array, with no place for a tag. Whatever adds, moves or removes an
    // entry must do it in both.
    std::vector<WSAPOLLFD> sockets;
    std::vector<void *> tags;

    // A linear search; the size of the list stands for not found, and change and remove test for
    // it.
    size_t find(Socket socket) const
    {
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (sockets[i].fd == static_cast<SOCKET>(socket))
                return i;
        }
        return sockets.size();
    }
    static SHORT eventsFor(bool wantWrite) { return static_cast<SHORT>(POLLRDNORM | (wantWrite ? POLLWRNORM : 0)); }
};

Poller::Poller() : m_state(std::make_unique<State>()) {}

Poller::~Poller() = default;

// The list needs no system object that could fail to open, so there is nothing to check.
bool Poller::isValid() const
{
    return true;
}

// The unnamed parameter is wantRead, which makes no difference here, as reading is watched
// regardless.
bool Poller::add(Socket socket, void *tag, bool, bool wantWrite)
{
    m_state->sockets.push_back({static_cast<SOCKET>(socket), State::eventsFor(wantWrite), 0});
    m_state->tags.push_back(tag);
    return true;
}

// Sets both the events and the tag anew; false when the socket is not in the list.
bool Poller::change(Socket socket, void *tag, bool, bool wantWrite)
{
    const size_t index = m_state->find(socket);
    if (index == m_state->sockets.size())
        return false;
    m_state->sockets[index].events = State::eventsFor(wantWrite);
    m_state->tags[index] = tag;
    return true;
}

void Poller::remove(Socket socket)
{
    const size_t index = m_state->find(socket);
    if (index == m_state->sockets.size())
        return;
    // The last entry takes the place of the removed one, which spares moving the rest: removing A
    // from A, B, C leaves C, B. Positions are therefore not stable, and the tags must make the
    // same move.
    m_state->sockets[index] = m_state->sockets.back();
    m_state->sockets.pop_back();
    m_state->tags[index] = m_state->tags.back();
    m_state->tags.pop_back();
}

void Poller::wait(std::vector<Ready> &ready, int timeoutMs)
{
    ready.clear();
    std::vector<WSAPOLLFD> &sockets = m_state->sockets;
    // WSAPoll refuses an empty list at once, so a caller that waits in a loop would spin; sleeping
    // keeps the timeout.
    if (sockets.empty()) {
        ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return;
    }
    // On a timeout or an error ready stays empty, as it was cleared above.
    if (::WSAPoll(sockets.data(), static_cast<ULONG>(sockets.size()), timeoutMs) <= 0)
        return;
    for (size_t i = 0; i < sockets.size(); ++i) {
        const SHORT events = sockets[i].revents;
        // Entries without events are passed over. Hang-ups, errors and invalid sockets count as
        // readable, so that the owner comes across them when it reads.
        if (events)
            ready.push_back({m_state->tags[i], (events & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0,
                             (events & POLLWRNORM) != 0});
    }
}

Wakeup::Wakeup()
{
    startWinsock();
    // A pipe cannot be polled with sockets: a connected pair on loopback.
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET)
        return;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // The port is left 0, so the system picks a free one, and getsockname then writes it into
    // address for the connect below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    SOCKET writer = INVALID_SOCKET;
    SOCKET reader = INVALID_SOCKET;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::listen(listener, 1) == 0
        && ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Both sockets still block here. The connect completes against the listener's queue before
        // accept is called, so one thread can do both in this order.
        if (writer != INVALID_SOCKET && ::connect(writer, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            reader = ::accept(listener, nullptr, nullptr);
    }
    ::closesocket(listener);
    // Made non-blocking only now that the pair is connected. If any step failed, whatever was
    // opened is closed and the members stay noSocket, so isValid is false.
    if (reader == INVALID_SOCKET || !setNonBlocking(reader) || !setNonBlocking(writer)) {
        if (writer != INVALID_SOCKET)
            ::closesocket(writer);
        if (reader != INVALID_SOCKET)
            ::closesocket(reader);
        return;
    }
    // A ring is a single byte, which Nagle's delay could hold back.
    const BOOL on = TRUE;
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    m_read = static_cast<Socket>(reader);
    m_write = static_cast<Socket>(writer);
}

// closeSocket passes over noSocket, so this also fits a Wakeup whose constructor gave up.
Wakeup::~Wakeup()
{
    closeSocket(m_read);
    closeSocket(m_write);
}

void Wakeup::ring()
{
    // The result is not needed: when the socket has no room, unread bytes are already there to
    // wake the waiter.
    const char byte = 1;
    ::send(static_cast<SOCKET>(m_write), &byte, 1, 0);
}

void Wakeup::drain()
{
    char bytes[64];
    // Reads on until nothing is left, so several rings become one wake-up. The loop ends because
    // the reader does not block.
    while (::recv(static_cast<SOCKET>(m_read), bytes, sizeof bytes, 0) > 0) {
    }
}

bool randomBytes(unsigned char *bytes, size_t size)
{
    // The null algorithm handle is allowed only together with the flag, which picks the system's
    // preferred generator.
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::string loginName()
{
    wchar_t name[257];
    DWORD size = 257;
    // Asked as UTF-16 and converted, so that names outside the code page survive; the environment
    // is the fallback.
    if (::GetUserNameW(name, &size))
        return utf8(name);
    return environment("USERNAME");
}

std::string hostName()
{
    wchar_t name[256];
    DWORD size = 256;
    // The DNS host name, not the NetBIOS name, which is cut at 15 characters.
    if (::GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return utf8(name);
    return environment("COMPUTERNAME");
}

std::string userConfigDirectory()
{
    return environment("APPDATA");
}

std::string userStateDirectory()
{
    return environment("LOCALAPPDATA");
}

std::string systemConfigDirectory()
{
    const std::string programData = environment("ProgramData");
    // The fallback serves a process started without this variable.
    return programData.empty() ? std::string("C:/ProgramData") : programData;
}

std::vector<SrvRecord> lookupSrv(const std::string &name)
{
    std::vector<SrvRecord> records;
    PDNS_RECORD found = nullptr;
    // Unqualified names go through the machine's search suffixes.
    if (::DnsQuery_UTF8(name.c_str(), DNS_TYPE_SRV, DNS_QUERY_STANDARD, nullptr, &found, nullptr) != 0)
        return records;
    // The list may also hold records of other types, such as the targets' addresses, which are
    // skipped. The target's text belongs to the list, so it is copied into records before the list
    // is freed.
    for (PDNS_RECORD record = found; record; record = record->pNext) {
        if (record->wType == DNS_TYPE_SRV && record->Data.SRV.pNameTarget)
            records.push_back({record->Data.SRV.wPriority, record->Data.SRV.wWeight, record->Data.SRV.wPort,
                               reinterpret_cast<const char *>(record->Data.SRV.pNameTarget)});
    }
    ::DnsRecordListFree(found, DnsFreeRecordList);
    return records;
}

} // namespace nivralic
