// Load generator for the lease rows of the benchmark: one thread, one epoll
// loop, any number of connections. Aimed at 127.0.0.1 only.
//
//   leaseload cycles PORT CLIENTS SECONDS PRODUCT VERSION
//       CLIENTS connections at a time, each: connect, acquire, read the
//       answer, close, again. Prints cycles/s and latency percentiles.
//   leaseload hold PORT LEASES INTERVAL SECONDS PID [stop|restart]
//       takes LEASES seats of "Bench Held" 1 and keeps them with a heartbeat
//       every INTERVAL seconds; measures heartbeats for SECONDS, then again
//       while the status page is fetched over and over, and finally sends the
//       daemon (PID) SIGTERM or SIGHUP and times until every lease has ended
//       (and, for a restart, until the page answers again). With "only" in
//       place of stop or restart, the heartbeats alone are measured, as they
//       are beside nginx (whose worker PID is then given).
//   leaseload soak PORT LEASES INTERVAL SECONDS PID DROPS
//       takes LEASES resumable seats of "Bench Soak" 1 (every seat of its
//       license), keeps them for SECONDS, and every second drops DROPS of
//       their connections and resumes each on a new one with its resume
//       token; meanwhile, once a second, asks for one seat more, which must
//       be denied. Prints what was dropped, resumed, lost and over-granted;
//       fails unless nothing was lost or over-granted.
// One loopback source address carries about 28,000 connections to one port;
// LEASELOAD_SOURCES=N spreads them over 127.0.0.1 to 127.0.0.N.
// Prints one JSON object per phase on standard output. With LEASELOAD_TLS=1
// every connection speaks TLS (the server's certificate is not checked:
// loopback, a bench of our own).
#include "http/HeadEnd.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string request(const std::string &method, const std::string &path, const std::string &body)
{
    return method + " " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
}

std::string acquireRequest(const std::string &product, const std::string &version)
{
    return request("POST", "/licenses/acquire",
                   R"({"protocol":"1","product":")" + product + R"(","version":")" + version
                       + R"(","releaseDate":"","sessionToken":"bench"})");
}

// Protocol 2, resumable; with a token, the resumption of the lease it names.
std::string resumableRequest(const std::string &product, const std::string &version, const std::string &token = "")
{
    return request("POST", "/licenses/acquire",
                   R"({"protocol":"2","product":")" + product + R"(","version":")" + version
                       + R"(","releaseDate":"","sessionToken":"bench","resumable":true)"
                       + (token.empty() ? std::string() : R"(,"resumeToken":")" + token + '"') + "}");
}

// The resume token of a grant, or empty.
std::string resumeTokenOf(const std::string &answer)
{
    const std::string key = "\"resumeToken\": \"";
    const size_t at = answer.find(key);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + key.size();
    return answer.substr(start, answer.find('"', start) - start);
}

const std::string heartbeatRequest = request("POST", "/", R"({"heartbeat":true})");

struct Percentiles {
    std::vector<double> samples;
    double at(double fraction)
    {
        if (samples.empty())
            return 0;
        std::sort(samples.begin(), samples.end());
        return samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()))];
    }
    std::string json()
    {
        char text[200];
        std::snprintf(text, sizeof text, R"("count":%zu,"p50_ms":%.3f,"p99_ms":%.3f,"max_ms":%.3f)", samples.size(),
                      at(0.5), at(0.99), samples.empty() ? 0.0 : at(1.0));
        return text;
    }
};

// One connection: what is left to send, what came back, and when.
struct Connection {
    int fd = -1;
    SSL *tls = nullptr;
    std::string out;
    size_t sent = 0;
    std::string in;
    double startedAt = 0;
    double nextBeatAt = 0;
    bool granted = false;
    bool awaitingAnswer = false;
    std::string resumeToken;
    bool closedByServer = false;
};

// An answer is complete once its head and Content-Length bytes are in.
bool answerComplete(const std::string &in, bool &grantedOut)
{
    const long head = LicenseServer::headLength(in.data(), in.size());
    if (head < 0)
        return false;
    const size_t headEnd = static_cast<size_t>(head);
    size_t length = 0;
    const size_t field = in.find("Content-Length: ");
    if (field != std::string::npos && field < headEnd)
        length = std::strtoul(in.c_str() + field + 16, nullptr, 10);
    if (in.size() < headEnd + length)
        return false;
    grantedOut = in.find("\"result\": true", headEnd) != std::string::npos;
    return true;
}

class Loop {
public:
    explicit Loop(int port) : epoll(epoll_create1(EPOLL_CLOEXEC))
    {
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (const char *sources = std::getenv("LEASELOAD_SOURCES"))
            sourceCount = std::max(1, std::min(254, std::atoi(sources)));
        const char *tls = std::getenv("LEASELOAD_TLS");
        if (tls && std::strcmp(tls, "1") == 0) {
            tlsContext = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(tlsContext, SSL_VERIFY_NONE, nullptr);
        }
    }

    // Starts a non-blocking connect with the request queued; false when the
    // system refuses at once.
    bool open(Connection &connection, const std::string &payload)
    {
        connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connection.fd < 0)
            return false;
        const int one = 1;
        setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (sourceCount > 1 && !bindSource(connection.fd)) {
            close(connection);
            return false;
        }
        connection.out = payload;
        connection.sent = 0;
        connection.in.clear();
        connection.startedAt = nowMs();
        connection.closedByServer = false;
        if (connect(connection.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            && errno != EINPROGRESS) {
            close(connection);
            return false;
        }
        if (tlsContext) {
            connection.tls = SSL_new(tlsContext);
            SSL_set_mode(connection.tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            SSL_set_fd(connection.tls, connection.fd);
            SSL_set_connect_state(connection.tls);
        }
        epoll_event event = {};
        // Edge-triggered: reads and writes go on until EAGAIN, and an idle
        // writable socket is not reported again and again.
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.ptr = &connection;
        epoll_ctl(epoll, EPOLL_CTL_ADD, connection.fd, &event);
        return true;
    }

    void send(Connection &connection, const std::string &payload)
    {
        connection.out = payload;
        connection.sent = 0;
        connection.in.clear();
        connection.startedAt = nowMs();
        flush(connection);
    }

    void close(Connection &connection)
    {
        SSL_free(connection.tls);
        connection.tls = nullptr;
        if (connection.fd >= 0)
            ::close(connection.fd);
        connection.fd = -1;
    }

    // Waits up to timeoutMs and hands each connection with news to onEvent.
    template <typename OnEvent>
    void poll(int timeoutMs, OnEvent onEvent)
    {
        epoll_event events[512];
        const int count = epoll_wait(epoll, events, 512, timeoutMs);
        for (int i = 0; i < count; ++i) {
            auto &connection = *static_cast<Connection *>(events[i].data.ptr);
            if (connection.fd < 0)
                continue;
            if (events[i].events & EPOLLOUT)
                flush(connection);
            // A TLS write may read (the handshake's answer) and a TLS read
            // may write: each gets its turn on every event.
            if (connection.tls || (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                receive(connection);
            if (connection.tls && connection.fd >= 0)
                flush(connection);
            onEvent(connection);
        }
    }

private:
    // The next of the source addresses, round and round; the system picks the port.
    bool bindSource(int fd)
    {
        sockaddr_in source = {};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(nextSource));
        nextSource = (nextSource + 1) % sourceCount;
        return bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0;
    }

    void flush(Connection &connection)
    {
        while (connection.sent < connection.out.size()) {
            if (connection.tls) {
                ERR_clear_error();
                const int n = SSL_write(connection.tls, connection.out.data() + connection.sent,
                                        static_cast<int>(connection.out.size() - connection.sent));
                if (n <= 0) {
                    const int error = SSL_get_error(connection.tls, n);
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                        connection.closedByServer = true;
                    return;
                }
                connection.sent += static_cast<size_t>(n);
                continue;
            }
            const ssize_t n = ::send(connection.fd, connection.out.data() + connection.sent,
                                     connection.out.size() - connection.sent, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN)
                    connection.closedByServer = true;
                return;
            }
            connection.sent += static_cast<size_t>(n);
        }
    }

    void receive(Connection &connection)
    {
        char buffer[16384];
        while (connection.tls) {
            ERR_clear_error();
            const int n = SSL_read(connection.tls, buffer, sizeof buffer);
            if (n > 0) {
                connection.in.append(buffer, static_cast<size_t>(n));
                continue;
            }
            const int error = SSL_get_error(connection.tls, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                connection.closedByServer = true;
            return;
        }
        while (true) {
            const ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                connection.in.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || errno != EAGAIN)
                connection.closedByServer = true;
            return;
        }
    }

    int epoll;
    sockaddr_in address = {};
    SSL_CTX *tlsContext = nullptr;
    int sourceCount = 1;
    int nextSource = 0;
};

void raiseOpenFiles()
{
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int cycles(int port, int clients, double seconds, const std::string &product, const std::string &version)
{
    Loop loop(port);
    const std::string payload = acquireRequest(product, version);
    std::vector<Connection> slots(static_cast<size_t>(clients));
    Percentiles latency;
    long failures = 0, grants = 0;
    const double start = nowMs(), end = start + seconds * 1000;
    for (auto &slot : slots)
        failures += !loop.open(slot, payload);
    while (nowMs() < end) {
        loop.poll(100, [&](Connection &c) {
            bool granted = false;
            const bool complete = answerComplete(c.in, granted);
            if (!complete && !c.closedByServer)
                return;
            if (complete) {
                latency.samples.push_back(nowMs() - c.startedAt);
                grants += granted;
            } else {
                ++failures;
            }
            loop.close(c);
            if (nowMs() < end)
                failures += !loop.open(c, payload);
        });
        // Answers overdue by 5 s count as failed, as wrk's time-outs do.
        for (auto &c : slots) {
            if (c.fd >= 0 && nowMs() - c.startedAt > 5000) {
                ++failures;
                loop.close(c);
                failures += !loop.open(c, payload);
            }
        }
    }
    const double elapsed = (nowMs() - start) / 1000;
    std::printf(R"({"phase":"cycles","per_second":%.0f,"grants":%ld,"failed":%ld,%s})"
                "\n",
                latency.samples.size() / elapsed, grants, failures, latency.json().c_str());
    return 0;
}

// CPU seconds and resident KiB of a process, from /proc.
double cpuSeconds(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 11 || i == 12)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long residentKiB(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

bool processGone(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

class Holder {
public:
    Holder(int port, int leases, double interval, int pid)
        : loop(port), leases(static_cast<size_t>(leases)), intervalMs(interval * 1000), pid(pid)
    {
    }

    bool takeSeats(const std::string &payload = acquireRequest("Bench Held", "1"))
    {
        const long before = residentKiB(pid);
        std::mt19937 random(42);
        size_t next = 0, answered = 0;
        double lastRampBeat = nowMs();
        int connecting = 0;
        const double deadline = nowMs() + 120000;
        while (answered < leases.size() && nowMs() < deadline) {
            // At most 200 handshakes in flight: the rows measure holding, not bursts.
            while (next < leases.size() && connecting < 200) {
                if (!loop.open(leases[next++], payload)) {
                    std::fprintf(stderr, "leaseload: connect failed: %s\n", std::strerror(errno));
                    return false;
                }
                ++connecting;
            }
            loop.poll(100, [&](Connection &c) {
                bool granted = false;
                if (c.granted) {
                    // A heartbeat of the ramp answered.
                    if (answerComplete(c.in, granted)) {
                        c.in.clear();
                        c.awaitingAnswer = false;
                    }
                    return;
                }
                if (answerComplete(c.in, granted) && granted) {
                    c.granted = true;
                    c.resumeToken = resumeTokenOf(c.in);
                    c.in.clear();
                    c.nextBeatAt = nowMs() + intervalMs;
                    --connecting;
                    ++answered;
                } else if (c.closedByServer) {
                    std::fprintf(stderr, "leaseload: a seat was not granted: %s\n", c.in.c_str());
                    std::exit(1);
                }
            });
            // Seats granted early must not time out while the rest are taken.
            if (nowMs() - lastRampBeat > 500) {
                lastRampBeat = nowMs();
                for (auto &c : leases) {
                    if (c.granted && !c.awaitingAnswer && c.nextBeatAt <= lastRampBeat) {
                                loop.send(c, heartbeatRequest);
                        c.awaitingAnswer = true;
                        c.nextBeatAt += intervalMs;
                    }
                }
            }
        }
        if (answered < leases.size()) {
            std::fprintf(stderr, "leaseload: only %zu of %zu seats granted\n", answered, leases.size());
            return false;
        }
        // Beats spread evenly over one interval from now on.
        const double start = nowMs();
        // A lease granted late in a long ramp keeps its own due time when
        // that comes first: its first beat must not wait two intervals.
        // Those already due (the ramp beats only every half second, and
        // thousands are granted meanwhile) go out over the next second: all
        // at once, they would beat in step for the whole run.
        for (auto &c : leases) {
            const bool due = c.nextBeatAt < start;
            const double spread = due ? std::min(intervalMs, 1000.0) : intervalMs;
            const double spreadBeat = start + std::uniform_real_distribution<double>(0, spread)(random);
            c.nextBeatAt = due ? spreadBeat : std::min(c.nextBeatAt, spreadBeat);
            byDueTime.push_back(&c);
        }
        std::sort(byDueTime.begin(), byDueTime.end(),
                  [](const Connection *a, const Connection *b) { return a->nextBeatAt < b->nextBeatAt; });
        const double settle = nowMs() + 2000;
        while (nowMs() < settle)
            beat(settle, nullptr);
        std::printf(R"({"phase":"leases","leases":%zu,"resident_kib_per_lease":%.1f})"
                    "\n",
                    leases.size(), static_cast<double>(residentKiB(pid) - before) / leases.size());
        return true;
    }

    // Heartbeats for the time given; with fetchPage, the status page is
    // fetched over and over meanwhile, one request at a time.
    void measure(const char *phase, double seconds, bool fetchPage)
    {
        Percentiles beats, pages;
        long pageBytes = 0;
        const double cpuBefore = cpuSeconds(pid), start = nowMs(), end = start + seconds * 1000;
        Connection page;
        if (fetchPage)
            loop.open(page, request("GET", "/", ""));
        while (nowMs() < end) {
            beat(end, &beats, [&](Connection &c) {
                if (&c != &page || !c.closedByServer)
                    return;
                pages.samples.push_back(nowMs() - c.startedAt);
                pageBytes = static_cast<long>(c.in.size());
                loop.close(c);
                loop.open(c, request("GET", "/", ""));
            });
        }
        loop.close(page);
        const double cpuShare = (cpuSeconds(pid) - cpuBefore) / ((nowMs() - start) / 1000);
        std::printf(R"({"phase":"%s","daemon_cpu_percent":%.1f,"heartbeats":{%s})", phase, cpuShare * 100,
                    beats.json().c_str());
        if (fetchPage)
            std::printf(R"(,"page_bytes":%ld,"page":{%s})", pageBytes, pages.json().c_str());
        std::printf("}\n");
    }

    // Heartbeats for the time given, with drops connections dropped and
    // resumed every second, and one seat more asked for every second.
    bool soak(double seconds, int drops)
    {
        Percentiles beats, resumes;
        long dropped = 0, resumed = 0, lost = 0, probes = 0, overGranted = 0;
        std::mt19937 random(7);
        Connection probe;
        const double start = nowMs(), end = start + seconds * 1000;
        double nextRound = start + 1000;
        while (nowMs() < end) {
            if (nowMs() >= nextRound) {
                nextRound += 1000;
                for (int i = 0; i < drops; ++i) {
                    Connection &c = leases[std::uniform_int_distribution<size_t>(0, leases.size() - 1)(random)];
                    if (!c.granted || c.resumeToken.empty())
                        continue;
                    // Gone without a word, as a workstation whose network went away.
                    loop.close(c);
                    c.granted = false;
                    c.awaitingAnswer = true; // no heartbeat until it is back
                    ++dropped;
                    if (!loop.open(c, resumableRequest("Bench Soak", "1", c.resumeToken)))
                        ++lost;
                }
                if (probe.fd < 0) {
                    loop.open(probe, acquireRequest("Bench Soak", "1"));
                    ++probes;
                }
            }
            beat(end, &beats, [&](Connection &c) {
                bool granted = false;
                if (&c == &probe) {
                    if (answerComplete(c.in, granted) || c.closedByServer) {
                        overGranted += granted ? 1 : 0;
                        loop.close(probe);
                    }
                    return;
                }
                if (c.granted)
                    return;
                if (!answerComplete(c.in, granted)) {
                    if (c.closedByServer && c.fd >= 0) {
                        std::fprintf(stderr, "leaseload: a resume went unanswered\n");
                        ++lost;
                        loop.close(c);
                    }
                    return;
                }
                if (granted) {
                    resumes.samples.push_back(nowMs() - c.startedAt);
                    c.resumeToken = resumeTokenOf(c.in);
                    c.granted = true;
                    ++resumed;
                } else {
                    std::fprintf(stderr, "leaseload: a resume was refused: %s\n", c.in.c_str());
                    ++lost;
                }
                c.in.clear();
                c.awaitingAnswer = false;
            });
        }
        std::printf(R"({"phase":"soak","leases":%zu,"seconds":%.0f,"dropped":%ld,"resumed":%ld,"lost":%ld,)"
                    R"("probes":%ld,"over_granted":%ld,"heartbeats":{%s},"resumes":{%s}})"
                    "\n",
                    leases.size(), seconds, dropped, resumed, lost, probes, overGranted, beats.json().c_str(),
                    resumes.json().c_str());
        return lost == 0 && overGranted == 0;
    }

    // Signals the daemon and times until every lease connection has ended,
    // the process is gone (stop) or the page answers again (restart).
    void signalDaemon(bool restart)
    {
        const double start = nowMs();
        kill(pid, restart ? SIGHUP : SIGTERM);
        size_t open = leases.size();
        while (open > 0 && nowMs() - start < 60000) {
            loop.poll(100, [&](Connection &c) {
                if (c.closedByServer && c.fd >= 0) {
                    loop.close(c);
                    --open;
                }
            });
        }
        const double leasesEnded = nowMs() - start;
        if (restart) {
            Connection probe;
            while (nowMs() - start < 60000) {
                loop.open(probe, request("GET", "/", ""));
                const double giveUp = nowMs() + 1000;
                while (!probe.closedByServer && nowMs() < giveUp)
                    loop.poll(50, [](Connection &) {});
                const bool served = probe.in.rfind("HTTP/1.1 200", 0) == 0 || probe.in.rfind("HTTP/1.0 200", 0) == 0;
                loop.close(probe);
                if (served)
                    break;
                usleep(10000);
            }
        } else {
            while (!processGone(pid) && nowMs() - start < 60000)
                usleep(2000);
        }
        std::printf(R"({"phase":"%s","leases_ended_ms":%.0f,"done_ms":%.0f,"still_open":%zu})"
                    "\n",
                    restart ? "restart" : "stop", leasesEnded, nowMs() - start, open);
    }

private:
    template <typename Extra = void (*)(Connection &)>
    void beat(double until, Percentiles *latency, Extra extra = [](Connection &) {})
    {
        // Every lease beats at the same interval, so the order by due time
        // never changes: a cursor walks it round and round.
        const double now = nowMs();
        for (size_t checked = 0; checked < byDueTime.size(); ++checked) {
            Connection &c = *byDueTime[cursor];
            if (c.nextBeatAt > now)
                break;
            // A lease still waiting for its last answer skips this beat.
            if (c.fd >= 0 && !c.awaitingAnswer) {
                loop.send(c, heartbeatRequest);
                c.awaitingAnswer = true;
            }
            c.nextBeatAt += intervalMs;
            cursor = (cursor + 1) % byDueTime.size();
        }
        const double soonest = std::min(until, byDueTime[cursor]->nextBeatAt);
        // Whole milliseconds, rounded up: a beat goes out up to 1 ms late
        // rather than the loop spinning until it is due.
        const int wait = static_cast<int>(std::ceil(std::max(0.0, std::min(soonest - nowMs(), 50.0))));
        loop.poll(wait, [&](Connection &c) {
            extra(c);
            if (!c.granted)
                return;
            bool ignored = false;
            if (answerComplete(c.in, ignored)) {
                if (latency)
                    latency->samples.push_back(nowMs() - c.startedAt);
                c.in.clear();
                c.awaitingAnswer = false;
            } else if (c.closedByServer) {
                std::fprintf(stderr, "leaseload: the server ended a lease during the measurement\n");
                std::exit(1);
            }
        });
    }

    Loop loop;
    std::vector<Connection> leases;
    std::vector<Connection *> byDueTime;
    size_t cursor = 0;
    double intervalMs;
    int pid;
};

int usage()
{
    std::fprintf(stderr, "usage: leaseload cycles PORT CLIENTS SECONDS PRODUCT VERSION\n"
                         "       leaseload hold PORT LEASES INTERVAL SECONDS PID [stop|restart|only]\n"
                         "       leaseload soak PORT LEASES INTERVAL SECONDS PID DROPS\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    raiseOpenFiles();
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "cycles")
        return cycles(std::stoi(args[1]), std::stoi(args[2]), std::stod(args[3]), args[4], args[5]);
    if ((args.size() == 6 || args.size() == 7) && args[0] == "hold") {
        Holder holder(std::stoi(args[1]), std::stoi(args[2]), std::stod(args[3]), std::stoi(args[5]));
        if (!holder.takeSeats())
            return 1;
        const double seconds = std::stod(args[4]);
        holder.measure("held", seconds, false);
        const std::string then = args.size() == 7 ? args[6] : std::string();
        if (then == "only")
            return 0;
        holder.measure("status_page", seconds, true);
        if (!then.empty())
            holder.signalDaemon(then == "restart");
        return 0;
    }
    if (args.size() == 7 && args[0] == "soak") {
        Holder holder(std::stoi(args[1]), std::stoi(args[2]), std::stod(args[3]), std::stoi(args[5]));
        if (!holder.takeSeats(resumableRequest("Bench Soak", "1")))
            return 1;
        return holder.soak(std::stod(args[4]), std::stoi(args[6])) ? 0 : 1;
    }
    return usage();
}
