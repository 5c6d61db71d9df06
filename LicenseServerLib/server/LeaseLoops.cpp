#include "server/LeaseLoops.h"

#include "base/SteadyClock.h"

#include <QString>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <list>
#include <unordered_map>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LicenseServer {

// One epoll loop on a thread of its own. Connections come through an inbox
// that an eventfd rings. Their time-outs wait in two lists ordered by
// deadline, one per kind of wait: a tenant waits as long for each heartbeat
// (or each write), so a new deadline nearly always goes last, and keeping
// the order costs no allocation and no search.
class TenantLoop {
public:
    explicit TenantLoop(LeaseLoops &owner) : m_owner(owner) {}
    ~TenantLoop();

    bool start(QString &errorText);
    // Callable from any thread.
    void adopt(std::unique_ptr<ServedConnection> connection);
    void quit();

private:
    using Wait = ConnectionTenant::Wait;
    struct Deadline {
        qint64 at;
        ServedConnection *connection;
    };
    using Deadlines = std::list<Deadline>;
    struct Watched {
        std::unique_ptr<ServedConnection> connection;
        Wait wait = Wait::Nothing;
        Deadlines *deadlines = nullptr; // null until scheduled
        Deadlines::iterator deadline;
    };

    void run();
    void ring();
    void takeInbox();
    void takeRings();
    // Called from any thread: the tenant of the connection is to hear rung().
    void ringTenant(ServedConnection *connection);
    void serve(ServedConnection *connection, uint32_t events);
    // After a tenant's call: watch for what it waits for next, or end it.
    void follow(Watched &watched, Wait wait);
    void schedule(Watched &watched, qint64 at);
    // The earliest deadline of all, or null.
    const Deadline *nextDeadline() const;
    void endTimedOut();
    // Off the loop, for work() or finish().
    void release(ServedConnection *connection, bool toWork);
    int nextTimeoutMs() const;

    LeaseLoops &m_owner;
    int m_epoll = -1;
    int m_wakeup = -1;
    std::thread m_thread;

    std::mutex m_inboxMutex;
    std::vector<std::unique_ptr<ServedConnection>> m_inbox;
    // Connections rung; one that is gone or off the loop meanwhile is passed over.
    std::vector<ServedConnection *> m_rings;
    bool m_quit = false;

    // The loop's own: touched on its thread only.
    std::unordered_map<ServedConnection *, Watched> m_watched;
    Deadlines m_readDeadlines;
    Deadlines m_writeDeadlines;
};

TenantLoop::~TenantLoop()
{
    quit();
    if (m_thread.joinable())
        m_thread.join();
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wakeup >= 0)
        ::close(m_wakeup);
}

bool TenantLoop::start(QString &errorText)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = nullptr; // the wake-up
    if (m_epoll < 0 || m_wakeup < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeup, &event) != 0) {
        errorText = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error &error) {
        errorText = QString::fromLocal8Bit(error.what());
        return false;
    }
    return true;
}

void TenantLoop::ring()
{
    const uint64_t one = 1;
    while (::write(m_wakeup, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void TenantLoop::adopt(std::unique_ptr<ServedConnection> connection)
{
    {
        const std::lock_guard<std::mutex> locker(m_inboxMutex);
        m_inbox.push_back(std::move(connection));
    }
    ring();
}

void TenantLoop::quit()
{
    {
        const std::lock_guard<std::mutex> locker(m_inboxMutex);
        m_quit = true;
    }
    if (m_wakeup >= 0)
        ring();
}

void TenantLoop::run()
{
    constexpr int eventsPerWait = 256;
    epoll_event events[eventsPerWait];
    while (true) {
        const int count = ::epoll_wait(m_epoll, events, eventsPerWait, nextTimeoutMs());
        bool rang = false;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr)
                serve(static_cast<ServedConnection *>(events[i].data.ptr), events[i].events);
            else
                rang = true;
        }
        endTimedOut();
        if (!rang)
            continue;
        uint64_t rings = 0;
        while (::read(m_wakeup, &rings, sizeof rings) < 0 && errno == EINTR) {
        }
        takeInbox();
        takeRings();
        const std::lock_guard<std::mutex> locker(m_inboxMutex);
        // Quit only once every connection has ended.
        if (m_quit && m_watched.empty() && m_inbox.empty())
            return;
    }
}

const TenantLoop::Deadline *TenantLoop::nextDeadline() const
{
    const Deadline *read = m_readDeadlines.empty() ? nullptr : &m_readDeadlines.front();
    const Deadline *write = m_writeDeadlines.empty() ? nullptr : &m_writeDeadlines.front();
    if (!read || !write)
        return read ? read : write;
    return read->at <= write->at ? read : write;
}

int TenantLoop::nextTimeoutMs() const
{
    const Deadline *next = nextDeadline();
    if (!next)
        return -1;
    const qint64 left = next->at - next->connection->tenant->nowMs();
    return static_cast<int>(qBound<qint64>(0, left + 1, 60000));
}

void TenantLoop::takeInbox()
{
    std::vector<std::unique_ptr<ServedConnection>> arrived;
    {
        const std::lock_guard<std::mutex> locker(m_inboxMutex);
        arrived.swap(m_inbox);
    }
    for (auto &connection : arrived) {
        ServedConnection *key = connection.get();
        Watched &watched = m_watched[key];
        watched.connection = std::move(connection);
        follow(watched, key->tenant->begin([this, key] { ringTenant(key); }));
    }
}

void TenantLoop::ringTenant(ServedConnection *connection)
{
    {
        const std::lock_guard<std::mutex> locker(m_inboxMutex);
        m_rings.push_back(connection);
    }
    ring();
}

// A ring may name a connection that ended since, and whose address a new
// one took: rung() then finds nothing new and keeps its wait.
void TenantLoop::takeRings()
{
    std::vector<ServedConnection *> rung;
    {
        const std::lock_guard<std::mutex> locker(m_inboxMutex);
        rung.swap(m_rings);
    }
    for (ServedConnection *connection : rung) {
        const auto found = m_watched.find(connection);
        if (found != m_watched.end() && found->second.wait == Wait::Readable)
            follow(found->second, connection->tenant->rung());
    }
}

void TenantLoop::serve(ServedConnection *connection, uint32_t events)
{
    const auto found = m_watched.find(connection);
    if (found == m_watched.end())
        return;
    Watched &watched = found->second;
    ConnectionTenant &tenant = *connection->tenant;
    const bool writable = watched.wait == Wait::Writable && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP));
    follow(watched, writable ? tenant.writable() : tenant.readable());
}

void TenantLoop::follow(Watched &watched, Wait wait)
{
    ServedConnection *connection = watched.connection.get();
    if (wait == Wait::Nothing || wait == Wait::Work) {
        release(connection, wait == Wait::Work);
        return;
    }
    if (wait != watched.wait) {
        epoll_event event = {};
        event.events = wait == Wait::Writable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
        event.data.ptr = connection;
        const int operation = watched.wait == Wait::Nothing ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        if (::epoll_ctl(m_epoll, operation, connection->descriptor(), &event) != 0) {
            // Out of kernel memory for watches: the tenant's time is up,
            // rather than sit unwatched.
            release(connection, connection->tenant->timedOut() == Wait::Work);
            return;
        }
        watched.wait = wait;
    }
    schedule(watched, connection->tenant->deadlineMs());
}

void TenantLoop::schedule(Watched &watched, qint64 at)
{
    Deadlines &deadlines = watched.wait == Wait::Writable ? m_writeDeadlines : m_readDeadlines;
    if (watched.deadlines == &deadlines && watched.deadline->at == at)
        return;
    auto position = deadlines.end();
    while (position != deadlines.begin() && std::prev(position)->at > at)
        --position;
    if (watched.deadlines)
        deadlines.splice(position, *watched.deadlines, watched.deadline);
    else
        watched.deadline = deadlines.insert(position, {at, watched.connection.get()});
    watched.deadline->at = at;
    watched.deadlines = &deadlines;
}

void TenantLoop::endTimedOut()
{
    while (const Deadline *next = nextDeadline()) {
        ServedConnection *connection = next->connection;
        if (next->at > connection->tenant->nowMs())
            return;
        release(connection, connection->tenant->timedOut() == Wait::Work);
    }
}

void TenantLoop::release(ServedConnection *connection, bool toWork)
{
    const auto found = m_watched.find(connection);
    Watched &watched = found->second;
    if (watched.wait != Wait::Nothing)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection->descriptor(), nullptr);
    if (watched.deadlines)
        watched.deadlines->erase(watched.deadline);
    std::unique_ptr<ServedConnection> released = std::move(watched.connection);
    m_watched.erase(found);
    m_owner.offLoop(std::move(released), toWork ? this : nullptr);
}

LeaseLoops::LeaseLoops(std::atomic<int> &openConnections) : m_openConnections(openConnections) {}

LeaseLoops::~LeaseLoops()
{
    stop();
}

// One loop per core: a single loop answers more heartbeats than any site
// holds leases for, but a burst of them (thousands of clients reconnecting
// at once, clocks in step) waits behind itself; spread over the cores it
// is answered within a millisecond or two.
int LeaseLoops::loopCount()
{
    return qMax(1, QThread::idealThreadCount());
}

bool LeaseLoops::start(QString &errorText)
{
    for (int i = 0; i < loopCount(); ++i) {
        m_loops.push_back(std::make_unique<TenantLoop>(*this));
        if (!m_loops.back()->start(errorText))
            return false;
    }
    const std::lock_guard<std::mutex> locker(m_helperMutex);
    for (int i = 0; i < initialHelpers; ++i) {
        if (!startHelper()) {
            errorText = QStringLiteral("Cannot start a thread for the lease loops");
            return false;
        }
    }
    return true;
}

void LeaseLoops::adopt(std::unique_ptr<ServedConnection> connection)
{
    {
        const std::lock_guard<std::mutex> locker(m_openMutex);
        m_open.insert(connection->descriptor());
        if (m_shutDownHow >= 0)
            ::shutdown(connection->descriptor(), m_shutDownHow);
    }
    m_loops[m_nextLoop++ % m_loops.size()]->adopt(std::move(connection));
}

void LeaseLoops::shutDownAll(int how)
{
    const std::lock_guard<std::mutex> locker(m_openMutex);
    m_shutDownHow = how;
    for (int descriptor : m_open)
        ::shutdown(descriptor, how);
}

void LeaseLoops::endReading()
{
    shutDownAll(SHUT_RD);
}

void LeaseLoops::abortConnections()
{
    shutDownAll(SHUT_RDWR);
}

bool LeaseLoops::waitUntilEmpty(qint64 deadlineMs)
{
    std::unique_lock<std::mutex> locker(m_openMutex);
    if (deadlineMs < 0) {
        m_allClosed.wait(locker, [this] { return m_open.empty(); });
        return true;
    }
    const qint64 left = deadlineMs - steadyNowMs();
    return m_allClosed.wait_for(locker, std::chrono::milliseconds(qMax<qint64>(0, left)),
                                [this] { return m_open.empty(); });
}

void LeaseLoops::stop()
{
    // Helpers are started only once the loops are.
    if (m_loops.empty())
        return;
    abortConnections();
    waitUntilEmpty(-1);
    for (auto &loop : m_loops)
        loop->quit();
    m_loops.clear();
    {
        const std::lock_guard<std::mutex> locker(m_helperMutex);
        m_helpersQuit = true;
    }
    m_jobsWaiting.notify_all();
    for (std::thread &helper : m_helpers)
        helper.join();
    m_helpers.clear();
}

void LeaseLoops::offLoop(std::unique_ptr<ServedConnection> connection, TenantLoop *workFor)
{
    {
        const std::lock_guard<std::mutex> locker(m_helperMutex);
        m_jobs.push_back({std::move(connection), workFor});
        // Without a thread to be had, the job waits for the helpers there are.
        if (m_idleHelpers == 0 && m_helpers.size() < static_cast<size_t>(mostHelpers))
            startHelper();
    }
    m_jobsWaiting.notify_one();
}

bool LeaseLoops::startHelper()
{
    try {
        m_helpers.emplace_back([this] { runHelper(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void LeaseLoops::runHelper()
{
    std::unique_lock<std::mutex> locker(m_helperMutex);
    while (true) {
        ++m_idleHelpers;
        m_jobsWaiting.wait(locker, [this] { return m_helpersQuit || !m_jobs.empty(); });
        --m_idleHelpers;
        if (m_jobs.empty())
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        locker.unlock();
        if (job.workFor && job.connection->tenant->work())
            job.workFor->adopt(std::move(job.connection));
        else
            endOffLoop(std::move(job.connection));
        locker.lock();
    }
}

void LeaseLoops::endOffLoop(std::unique_ptr<ServedConnection> connection)
{
    connection->tenant->finish();
    close(std::move(connection));
}

// Out of the set before the close, so that a stop never shuts down a number
// that already belongs to another connection.
void LeaseLoops::close(std::unique_ptr<ServedConnection> connection)
{
    const int descriptor = connection->descriptor();
    connection.reset();
    {
        const std::lock_guard<std::mutex> locker(m_openMutex);
        m_open.erase(descriptor);
        ::close(descriptor);
        if (m_open.empty())
            m_allClosed.notify_all();
    }
    --m_openConnections;
}

} // namespace LicenseServer
