#include "Heartbeats.h"

#include "Acquire.h"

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

} // namespace

Heartbeats &Heartbeats::instance()
{
    // Never destroyed: leases may still be held while the process exits.
    static Heartbeats *heartbeats = new Heartbeats;
    return *heartbeats;
}

void Heartbeats::add(const std::shared_ptr<LeaseState> &lease)
{
    const int64_t now = nowMs();
    lease->nextBeatAtMs = now + lease->heartbeatTimeoutMs / 2;
    std::lock_guard<std::mutex> locker(m_mutex);
    lease->inHeartbeats = true;
    m_leases.push_back(lease);
    if (!m_running) {
        // The thread that ran before has ended, or is about to.
        if (m_thread.joinable())
            m_thread.join();
        m_running = true;
        m_thread = std::thread([this] { run(); });
    }
    m_wakeup.ring();
}

int Heartbeats::release(const std::shared_ptr<LeaseState> &lease)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    if (lease->inHeartbeats) {
        lease->releaseRequested = true;
        // From a callback, the thread that would give the seat back is this
        // one: it does so when the callback returns.
        if (std::this_thread::get_id() == m_threadId)
            return NIVRALIC_OK;
        m_wakeup.ring();
        m_left.wait(locker, [&] { return !lease->inHeartbeats; });
    }
    return lease->status.load();
}

bool Heartbeats::releaseRequested(const LeaseState &lease)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return lease.releaseRequested;
}

void Heartbeats::run()
{
    std::vector<std::shared_ptr<LeaseState>> leases;
    std::vector<PollEntry> entries;
    for (;;) {
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            if (m_leases.empty()) {
                m_running = false;
                return;
            }
            m_threadId = std::this_thread::get_id();
            leases = m_leases;
        }
        entries.assign(1, PollEntry{m_wakeup.readEnd(), true, false});
        for (const auto &lease : leases) {
            if (lease->connection)
                entries.push_back({lease->connection->socket(), true, lease->connection->hasUnsent()});
        }
        const int64_t deadline = nextDeadline(leases);
        pollSockets(entries, static_cast<int>(std::max<int64_t>(0, deadline - nowMs())));
        if (entries[0].readable)
            m_wakeup.drain();
        const int64_t now = nowMs();
        size_t entry = 1;
        for (const auto &lease : leases) {
            const PollEntry *polled = lease->connection ? &entries[entry++] : nullptr;
            serve(lease, polled, now);
        }
    }
}

int64_t Heartbeats::nextDeadline(const std::vector<std::shared_ptr<LeaseState>> &leases) const
{
    int64_t next = nowMs() + 60000;
    for (const auto &lease : leases) {
        if (lease->connection && lease->releaseDueAtMs < 0)
            next = std::min(next, lease->nextBeatAtMs);
        if (lease->answerDueAtMs >= 0)
            next = std::min(next, lease->answerDueAtMs);
        if (lease->releaseDueAtMs >= 0)
            next = std::min(next, lease->releaseDueAtMs);
        if (lease->resumeSinceMs >= 0)
            next = std::min(next, lease->nextResumeAtMs);
    }
    return next;
}

void Heartbeats::serve(const std::shared_ptr<LeaseState> &lease, const PollEntry *entry, int64_t now)
{
    LeaseState &state = *lease;
    if (releaseRequested(state) && state.releaseDueAtMs < 0) {
        if (!state.connection) {
            finish(lease);
            return;
        }
        state.connection->send(releaseRequest());
        state.releaseDueAtMs = now + releaseWaitMs;
    }
    if (entry && entry->writable && state.connection->flush() == IoResult::Failed)
        return connectionLost(lease, NIVRALIC_CONNECTION_LOST, "the connection broke while sending", now);
    if (entry && entry->readable)
        readAnswers(lease, now);
    if (!state.inHeartbeats)
        return;
    if (state.releaseDueAtMs >= 0) {
        if (now >= state.releaseDueAtMs || !state.connection)
            finish(lease);
        return;
    }
    if (state.connection && now >= state.nextBeatAtMs)
        beat(state, now);
    if (state.connection && state.answerDueAtMs >= 0 && now >= state.answerDueAtMs)
        return connectionLost(lease, NIVRALIC_TIMED_OUT, "the server did not answer a heartbeat in time", now);
    if (!state.connection && state.resumeSinceMs >= 0 && now >= state.nextResumeAtMs)
        resume(lease, now);
}

void Heartbeats::beat(LeaseState &lease, int64_t now)
{
    lease.nextBeatAtMs = now + lease.heartbeatTimeoutMs / 2;
    if (lease.connection->send(heartbeatRequest()) == IoResult::Failed) {
        // Seen as lost by the read that follows, or by the answer's time-out.
        lease.answerDueAtMs = now;
        return;
    }
    if (lease.unanswered++ == 0)
        lease.answerDueAtMs = now + lease.heartbeatTimeoutMs;
}

void Heartbeats::readAnswers(const std::shared_ptr<LeaseState> &lease, int64_t now)
{
    LeaseState &state = *lease;
    const IoResult received = state.connection->receive();
    for (;;) {
        Answer answer;
        std::string error;
        const AnswerReader::Result result = state.connection->reader().next(answer, error);
        if (result == AnswerReader::Result::Bad)
            return connectionLost(lease, NIVRALIC_BAD_ANSWER, error, now);
        if (result == AnswerReader::Result::Incomplete)
            break;
        const ServerAnswer read = readHeartbeatAnswer(answer);
        switch (read.kind) {
        case ServerAnswer::Kind::HeartbeatAnswered:
            if (state.unanswered > 0 && --state.unanswered > 0)
                state.answerDueAtMs = now + state.heartbeatTimeoutMs;
            else
                state.answerDueAtMs = -1;
            break;
        case ServerAnswer::Kind::Released:
            return finish(lease);
        case ServerAnswer::Kind::LeaseEnded:
            // A stopping server keeps the seat for its holder to resume.
            if (read.code == NIVRALIC_SERVER_STOPPED && state.fields.resumable)
                return connectionLost(lease, read.code, read.message, now);
            return end(lease, NIVRALIC_EVENT_ENDED, read.code, read.message);
        default:
            return connectionLost(lease, NIVRALIC_BAD_ANSWER, read.message, now);
        }
    }
    if (received == IoResult::Closed || received == IoResult::Failed) {
        if (state.releaseDueAtMs >= 0)
            return finish(lease);
        connectionLost(lease, NIVRALIC_CONNECTION_LOST, "the server closed the connection", now);
    }
}

void Heartbeats::connectionLost(const std::shared_ptr<LeaseState> &lease, int code, const std::string &message,
                                int64_t now)
{
    LeaseState &state = *lease;
    state.connection.reset();
    state.unanswered = 0;
    state.answerDueAtMs = -1;
    if (state.releaseDueAtMs >= 0)
        return finish(lease);
    if (!state.fields.resumable || state.fields.resumeToken.empty())
        return end(lease, NIVRALIC_EVENT_LOST, code, message);
    state.resumeSinceMs = now;
    state.nextResumeAtMs = now;
}

// Every server once, the next one first and the lease's own last.
void Heartbeats::resume(const std::shared_ptr<LeaseState> &lease, int64_t now)
{
    LeaseState &state = *lease;
    const std::vector<Server> &servers = state.settings->servers;
    const TlsSettings *tls = state.settings->tls.get();
    bool allAnswered = true;
    Attempt last;
    for (size_t step = 1; step <= servers.size(); ++step) {
        const size_t index = (state.serverIndex + step) % servers.size();
        Attempt attempt = askServer(servers[index], tls, state.fields, resumeTimeoutMs, -1);
        if (attempt.code == NIVRALIC_OK && attempt.answer.kind == ServerAnswer::Kind::Grant) {
            state.connection = std::move(attempt.connection);
            state.serverIndex = index;
            state.fields.resumeToken = attempt.answer.resumeToken;
            state.heartbeatTimeoutMs = attempt.answer.heartbeatTimeoutSeconds * 1000;
            state.nextBeatAtMs = nowMs() + state.heartbeatTimeoutMs / 2;
            state.resumeSinceMs = -1;
            tell(state, NIVRALIC_EVENT_RESUMED, NIVRALIC_OK, servers[index].text());
            return;
        }
        if (attempt.code != NIVRALIC_OK)
            allAnswered = false;
        last = std::move(attempt);
        if (releaseRequested(state))
            return finish(lease);
    }
    if (allAnswered)
        return end(lease, NIVRALIC_EVENT_LOST, last.answer.code, last.answer.message);
    if (now - state.resumeSinceMs >= resumeGiveUpMs)
        return end(lease, NIVRALIC_EVENT_LOST, NIVRALIC_CONNECTION_LOST, last.error);
    state.nextResumeAtMs = nowMs() + resumeRetryMs;
}

void Heartbeats::tell(LeaseState &lease, nivralic_event event, int code, const std::string &message)
{
    if (lease.callback && !releaseRequested(lease))
        lease.callback(lease.handle, event, code, message.c_str(), lease.userData);
}

void Heartbeats::end(const std::shared_ptr<LeaseState> &lease, nivralic_event event, int code,
                     const std::string &message)
{
    lease->connection.reset();
    lease->status = code == NIVRALIC_OK ? NIVRALIC_CONNECTION_LOST : code;
    tell(*lease, event, lease->status, message);
    std::lock_guard<std::mutex> locker(m_mutex);
    m_leases.erase(std::remove(m_leases.begin(), m_leases.end(), lease), m_leases.end());
    lease->inHeartbeats = false;
    m_left.notify_all();
}

void Heartbeats::finish(const std::shared_ptr<LeaseState> &lease)
{
    lease->connection.reset();
    std::lock_guard<std::mutex> locker(m_mutex);
    m_leases.erase(std::remove(m_leases.begin(), m_leases.end(), lease), m_leases.end());
    lease->inHeartbeats = false;
    m_left.notify_all();
}

} // namespace nivralic
