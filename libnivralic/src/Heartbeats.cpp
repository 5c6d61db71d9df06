#include "Heartbeats.h"

#include "Acquire.h"
#include "Tls.h"

#include <algorithm>

namespace nivralic {

namespace {

// A release is answered at once; a server that does not answer it in this
// time gets the connection closed instead, which gives the seat back too.
constexpr int releaseWaitMs = 2000;
// Each server tried for a resume gets this long to connect and answer.
constexpr int resumeTimeoutMs = 2000;
// While no server can be reached, a resume is tried again this often, and
// given up after the longest time a server keeps a lost lease's seat.
constexpr int resumeRetryMs = 1000;
constexpr int resumeGiveUpMs = 60000;
// Heartbeats due within this much of each other go out in one pass; less
// for a lease that beats more often than twice that.
constexpr int beatSlackMs = 500;

int slackOf(const LeaseState &lease)
{
    return std::min(beatSlackMs, lease.beatIntervalMs() / 2);
}
constexpr int64_t never = INT64_MAX;

} // namespace

Heartbeats &Heartbeats::instance()
{
    // Never destroyed: leases may still be held while the process exits.
    static Heartbeats *heartbeats = new Heartbeats;
    return *heartbeats;
}

void Heartbeats::add(const std::shared_ptr<LeaseState> &lease)
{
    lease->nextBeatAtMs = nowMs() + lease->beatIntervalMs();
    std::lock_guard<std::mutex> locker(m_mutex);
    lease->inHeartbeats = true;
    m_leases.push_back(lease);
    m_arrived.push_back(lease);
    if (!m_running) {
        // The thread that ran before, if any, is detached and touches
        // nothing of this object any more.
        m_running = true;
        ++m_threadsStarted;
        m_thread = std::thread([this] { run(); });
    }
    // A release waiting for the thread's end need not wait any more: the
    // thread goes on.
    m_left.notify_all();
    m_wakeup.ring();
}

int Heartbeats::release(const std::shared_ptr<LeaseState> &lease)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    if (lease->inHeartbeats && !lease->releaseRequested) {
        lease->releaseRequested = true;
        m_releasing.push_back(lease);
        m_wakeup.ring();
    }
    // From a callback, the thread that gives the seat back is this one: it
    // does so when the callback returns.
    if (std::this_thread::get_id() == m_threadId)
        return lease->inHeartbeats ? NIVRALIC_OK : lease->status.load();
    m_left.wait(locker, [&] { return !lease->inHeartbeats; });
    // With the last lease gone the thread ends, and is waited for: a
    // process that exits after its last release must not exit under it
    // (OpenSSL, cleaned up at exit, would never free the thread's state).
    const uint64_t started = m_threadsStarted;
    m_left.wait(locker, [&] { return m_threadsEnded == started || !m_leases.empty(); });
    return lease->status.load();
}

bool Heartbeats::releaseRequested(const LeaseState &lease)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return lease.releaseRequested;
}

bool Heartbeats::takeWork(std::vector<std::shared_ptr<LeaseState>> &releasing)
{
    std::vector<std::shared_ptr<LeaseState>> arrived;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_leases.empty()) {
            // Done with everything of the thread's own before a later one
            // may start; detached, the ending thread needs no join.
            m_poller.reset();
            m_serving.clear();
            m_thread.detach();
            m_running = false;
            // A thread made later may get this one's id.
            m_threadId = std::thread::id();
            return false;
        }
        arrived.swap(m_arrived);
        releasing.swap(m_releasing);
    }
    for (const auto &lease : arrived) {
        lease->servingIndex = m_serving.size();
        m_serving.push_back(lease);
        watch(*lease);
        passBy(lease->nextBeatAtMs - beatSlackMs);
    }
    return true;
}

void Heartbeats::run()
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_threadId = std::this_thread::get_id();
    }
    m_poller = std::make_unique<Poller>();
    m_poller->add(m_wakeup.readEnd(), &m_wakeup, true, false);
    std::vector<std::shared_ptr<LeaseState>> releasing;
    std::vector<Poller::Ready> ready;
    m_nextPass = nowMs();
    while (takeWork(releasing)) {
        const int64_t start = nowMs();
        for (const auto &lease : releasing)
            startRelease(*lease, start);
        releasing.clear();
        m_poller->wait(ready, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(m_nextPass - start, 60000))));
        const int64_t now = nowMs();
        for (const Poller::Ready &entry : ready) {
            if (entry.tag == &m_wakeup)
                m_wakeup.drain();
            else
                serveReady(*static_cast<LeaseState *>(entry.tag), entry, now);
        }
        if (now >= m_nextPass)
            m_nextPass = timerPass(now);
        m_retired.clear();
    }
    endThreadTls();
    std::lock_guard<std::mutex> locker(m_mutex);
    ++m_threadsEnded;
    m_left.notify_all();
}

void Heartbeats::passBy(int64_t atMs)
{
    m_nextPass = std::min(m_nextPass, atMs);
}

void Heartbeats::serveReady(LeaseState &lease, const Poller::Ready &ready, int64_t now)
{
    // The poller may name a lease that left, or a connection that went,
    // during this wake-up.
    if (lease.retired || !lease.connection)
        return;
    if (ready.writable) {
        if (lease.connection->flush() == IoResult::Failed)
            return connectionLost(lease, NIVRALIC_CONNECTION_LOST, "the connection broke while sending", now);
        watch(lease);
    }
    if (ready.readable)
        readAnswers(lease, now);
}

// Heartbeat answers wait in the socket until the oldest unanswered one is
// due, and are read then, two or so at once: a wake-up and a read for each
// would cost more than the heartbeats. The server's close, which follows a
// last answer, wakes the thread at once, and so does the answer to a
// release.
void Heartbeats::watch(LeaseState &lease)
{
    const int wanted = (lease.releaseDueAtMs >= 0 ? 1 : 0) | (lease.connection->hasUnsent() ? 2 : 0);
    if (wanted == lease.watching)
        return;
    if (lease.watching < 0)
        m_poller->add(lease.connection->socket(), &lease, wanted & 1, wanted & 2);
    else
        m_poller->change(lease.connection->socket(), &lease, wanted & 1, wanted & 2);
    lease.watching = wanted;
}

int64_t Heartbeats::timerPass(int64_t now)
{
    int64_t next = never;
    int slack = beatSlackMs;
    // Backwards: a lease that leaves during its turn takes the place of the
    // last one, which had its turn already.
    for (size_t index = m_serving.size(); index-- > 0;) {
        LeaseState &lease = *m_serving[index];
        if (lease.releaseDueAtMs >= 0 && now >= lease.releaseDueAtMs)
            finish(lease);
        else if (lease.connection && lease.answerDueAtMs >= 0 && now >= lease.answerDueAtMs)
            checkAnswered(lease, now);
        else if (lease.connection && lease.releaseDueAtMs < 0 && now + slackOf(lease) >= lease.nextBeatAtMs)
            beat(lease, now);
        if (!lease.retired && !lease.connection && lease.resumeSinceMs >= 0 && now >= lease.nextResumeAtMs)
            resume(lease, now);
        if (index >= m_serving.size() || m_serving[index].get() != &lease)
            continue;
        slack = std::min(slack, slackOf(lease));
        if (lease.releaseDueAtMs >= 0)
            next = std::min(next, lease.releaseDueAtMs);
        else if (lease.connection)
            next = std::min(next, lease.nextBeatAtMs - slackOf(lease));
        if (lease.connection && lease.answerDueAtMs >= 0)
            next = std::min(next, lease.answerDueAtMs);
        if (!lease.connection && lease.resumeSinceMs >= 0)
            next = std::min(next, lease.nextResumeAtMs);
    }
    // A pass at most every slack, whatever falls due.
    return std::max(next, now + slack);
}

void Heartbeats::send(LeaseState &lease, const std::string &bytes, int64_t now)
{
    if (lease.connection->send(bytes) == IoResult::Failed)
        return connectionLost(lease, NIVRALIC_CONNECTION_LOST, "the connection broke while sending", now);
    watch(lease);
}

void Heartbeats::beat(LeaseState &lease, int64_t now)
{
    lease.nextBeatAtMs = now + lease.beatIntervalMs();
    if (lease.unanswered++ == 0)
        lease.answerDueAtMs = now + lease.heartbeatTimeoutMs;
    // Protocol 1 has no idle time; its servers would not say why they end a lease.
    const int64_t idle = lease.idleSeconds.load();
    if (idle < 0 || lease.fields.protocol < 2) {
        send(lease, heartbeatRequest(), now);
        return;
    }
    send(lease, heartbeatRequest(idle + std::max<int64_t>(0, now - lease.idleToldAtMs.load()) / 1000), now);
}

void Heartbeats::checkAnswered(LeaseState &lease, int64_t now)
{
    readAnswers(lease, now);
    if (lease.connection && !lease.retired && lease.answerDueAtMs >= 0 && now >= lease.answerDueAtMs)
        connectionLost(lease, NIVRALIC_TIMED_OUT, "the server did not answer a heartbeat in time", now);
}

void Heartbeats::startRelease(LeaseState &lease, int64_t now)
{
    if (lease.retired)
        return;
    if (!lease.connection)
        return finish(lease);
    lease.releaseDueAtMs = now + releaseWaitMs;
    passBy(lease.releaseDueAtMs);
    send(lease, releaseRequest(), now);
}

void Heartbeats::readAnswers(LeaseState &lease, int64_t now)
{
    const IoResult received = lease.connection->receive();
    for (;;) {
        Answer answer;
        std::string error;
        const AnswerReader::Result result = lease.connection->reader().next(answer, error);
        if (result == AnswerReader::Result::Bad)
            return connectionLost(lease, NIVRALIC_BAD_ANSWER, error, now);
        if (result == AnswerReader::Result::Incomplete)
            break;
        const ServerAnswer read = readHeartbeatAnswer(answer);
        switch (read.kind) {
        case ServerAnswer::Kind::HeartbeatAnswered:
            if (lease.unanswered > 0 && --lease.unanswered > 0)
                lease.answerDueAtMs = now + lease.heartbeatTimeoutMs;
            else
                lease.answerDueAtMs = -1;
            break;
        case ServerAnswer::Kind::Released:
            return finish(lease);
        case ServerAnswer::Kind::LeaseEnded:
            // A stopping server keeps the seat for its holder to resume.
            if (read.code == NIVRALIC_SERVER_STOPPED && lease.fields.resumable)
                return connectionLost(lease, read.code, read.message, now);
            return end(lease, NIVRALIC_EVENT_ENDED, read.code, read.message);
        default:
            return connectionLost(lease, NIVRALIC_BAD_ANSWER, read.message, now);
        }
    }
    if (received == IoResult::Closed || received == IoResult::Failed)
        connectionLost(lease, NIVRALIC_CONNECTION_LOST, "the server closed the connection", now);
}

void Heartbeats::connectionLost(LeaseState &lease, int code, const std::string &message, int64_t now)
{
    detach(lease);
    if (lease.releaseDueAtMs >= 0)
        return finish(lease);
    if (!lease.fields.resumable || lease.fields.resumeToken.empty())
        return end(lease, NIVRALIC_EVENT_LOST, code, message);
    lease.resumeSinceMs = now;
    lease.nextResumeAtMs = now;
    passBy(now);
}

// Every server once, the next one first and the lease's own last.
void Heartbeats::resume(LeaseState &lease, int64_t now)
{
    const std::vector<Server> &servers = lease.settings->servers;
    const TlsSettings *tls = lease.settings->tls.get();
    bool allAnswered = true;
    Attempt last;
    for (size_t step = 1; step <= servers.size(); ++step) {
        const size_t index = (lease.serverIndex + step) % servers.size();
        Attempt attempt = askServer(servers[index], tls, lease.fields, resumeTimeoutMs, -1);
        if (attempt.code == NIVRALIC_OK && attempt.answer.kind == ServerAnswer::Kind::Grant) {
            lease.serverIndex = index;
            lease.fields.resumeToken = attempt.answer.resumeToken;
            lease.heartbeatTimeoutMs = attempt.answer.heartbeatTimeoutSeconds * 1000;
            lease.nextBeatAtMs = nowMs() + lease.beatIntervalMs();
            lease.resumeSinceMs = -1;
            attach(lease, std::move(attempt.connection));
            tell(lease, NIVRALIC_EVENT_RESUMED, NIVRALIC_OK, servers[index].text());
            return;
        }
        if (attempt.code != NIVRALIC_OK)
            allAnswered = false;
        last = std::move(attempt);
    }
    if (allAnswered)
        return end(lease, NIVRALIC_EVENT_LOST, last.answer.code, last.answer.message);
    if (now - lease.resumeSinceMs >= resumeGiveUpMs)
        return end(lease, NIVRALIC_EVENT_LOST, NIVRALIC_CONNECTION_LOST, last.error);
    lease.nextResumeAtMs = nowMs() + resumeRetryMs;
}

void Heartbeats::attach(LeaseState &lease, std::unique_ptr<Connection> connection)
{
    lease.connection = std::move(connection);
    lease.watching = -1;
    watch(lease);
}

void Heartbeats::detach(LeaseState &lease)
{
    if (lease.connection) {
        m_poller->remove(lease.connection->socket());
        lease.connection.reset();
    }
    lease.watching = -1;
    lease.unanswered = 0;
    lease.answerDueAtMs = -1;
}

void Heartbeats::tell(LeaseState &lease, nivralic_event event, int code, const std::string &message)
{
    if (lease.callback && !releaseRequested(lease))
        lease.callback(lease.handle, event, code, message.c_str(), lease.userData);
}

void Heartbeats::end(LeaseState &lease, nivralic_event event, int code, const std::string &message)
{
    detach(lease);
    lease.status = code == NIVRALIC_OK ? NIVRALIC_CONNECTION_LOST : code;
    // Told while the lease is still here: a release meanwhile waits for it.
    tell(lease, event, lease.status, message);
    finish(lease);
}

void Heartbeats::finish(LeaseState &lease)
{
    if (lease.retired)
        return;
    detach(lease);
    lease.retired = true;
    // Out of the thread's list at once, freed when this wake-up is over.
    std::shared_ptr<LeaseState> held = std::move(m_serving[lease.servingIndex]);
    if (lease.servingIndex + 1 < m_serving.size()) {
        m_serving[lease.servingIndex] = std::move(m_serving.back());
        m_serving[lease.servingIndex]->servingIndex = lease.servingIndex;
    }
    m_serving.pop_back();
    m_retired.push_back(held);
    std::lock_guard<std::mutex> locker(m_mutex);
    m_leases.erase(std::find(m_leases.begin(), m_leases.end(), held));
    lease.inHeartbeats = false;
    m_left.notify_all();
}

} // namespace nivralic
