/*
 * Asks one server for one seat and sorts the outcome into an Attempt. The stages run in order, the
 * first that fails returns its code and text, and only a grant hands the connection on to the
 * caller; otherwise it is closed on return.
 */
#include "Acquire.h"

#include "nivralic/nivralic.h"

namespace nivralic {

Attempt askServer(const Server &server, const TlsSettings *tls, const AcquireFields &fields, int timeoutMs,
                  Socket cancel)
{
    Attempt attempt;
    const int64_t start = nowMs();
    std::unique_ptr<Connection> connection =
        Connection::open(server, tls, start + timeoutMs, cancel, attempt.code, attempt.error);
    if (!connection)
        return attempt;
    attempt.code = connection->sendAll(acquireRequest(fields, server.host), start + timeoutMs, cancel, attempt.error);
    if (attempt.code != NIVRALIC_OK)
        return attempt;
    Answer answer;
    // The answer gets a new time-out counted from here, plus the time in line: 10000 ms and 60
    // seconds give 70000 ms. The cast keeps the product from overflowing int.
    const int64_t answerDeadline = nowMs() + timeoutMs + int64_t(fields.waitSeconds) * 1000;
    attempt.code = connection->readAnswer(answer, answerDeadline, cancel, attempt.error);
    if (attempt.code != NIVRALIC_OK)
        return attempt;
    attempt.answer = readAcquireAnswer(answer);
    attempt.body = std::move(answer.body);
    if (attempt.answer.kind == ServerAnswer::Kind::Unreadable) {
        attempt.code = NIVRALIC_BAD_ANSWER;
        attempt.error = server.text() + ": " + attempt.answer.message;
        return attempt;
    }
    if (attempt.answer.kind == ServerAnswer::Kind::Grant)
        attempt.connection = std::move(connection);
    return attempt;
}

} // namespace nivralic
