/*
 * Moves requests and answers over one connected socket, through the TLS session if there is one
 * and straight through the socket otherwise. Outgoing bytes queue in m_unsent until flush gets rid
 * of them; incoming bytes land in the reader's buffer, where answers are cut out of them. sendAll
 * and readAnswer loop over these same non-blocking steps and wait in between, so both ways of use
 * share one queue and one buffer.
 */
#include "Connection.h"

#include "nivralic/nivralic.h"

namespace nivralic {

// A colon in the host marks an IPv6 address: "::1" with port 80 gives "[::1]:80", "lic" gives
// "lic:80".
std::string Server::text() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Connection::~Connection()
{
    // Members are destroyed after this body, so without the reset the session would outlive its
    // socket.
    m_tls.reset();
    closeSocket(m_socket);
}

std::unique_ptr<Connection> Connection::open(const Server &server, const TlsSettings *tls, int64_t deadlineMs,
                                             Socket cancel, int &code, std::string &error)
{
    bool cancelled = false;
    const Socket socket = connectSocket(server.host, server.port, deadlineMs, cancel, error, cancelled);
    if (socket == noSocket) {
        code = cancelled ? NIVRALIC_CANCELLED : NIVRALIC_CONNECT_FAILED;
        return nullptr;
    }
    // The connection owns the socket from here on, so the early returns below close it through the
    // destructor.
    std::unique_ptr<Connection> connection(new Connection(server, socket));
    if (server.tls) {
        if (!tls) {
            code = NIVRALIC_TLS_FAILED;
            error = "no TLS settings";
            return nullptr;
        }
        connection->m_tls = TlsSession::handshake(*tls, socket, server.host, server.text(), deadlineMs, cancel, code,
                                                  error);
        if (!connection->m_tls)
            return nullptr;
    }
    code = NIVRALIC_OK;
    return connection;
}

IoResult Connection::send(const std::string &bytes)
{
    // Appended behind what is still queued, so a half-sent request is finished before the next one
    // starts.
    m_unsent += bytes;
    return flush();
}

IoResult Connection::flush()
{
    while (!m_unsent.empty()) {
        size_t sent = 0;
        const IoResult result = m_tls ? m_tls->write(m_unsent.data(), m_unsent.size(), sent)
                                      : sendSome(m_socket, m_unsent.data(), m_unsent.size(), sent);
        // Erased before the result is looked at: if 60 of 100 bytes went out and the socket then
        // blocks, only the other 40 are sent later.
        m_unsent.erase(0, sent);
        if (result != IoResult::Done)
            return result;
    }
    return IoResult::Done;
}

IoResult Connection::receive()
{
    std::string &into = m_reader.buffer();
    const size_t limit = AnswerReader::bufferLimit + 1;
    return m_tls ? m_tls->read(into, limit) : receiveSome(m_socket, into, limit);
}

int Connection::sendAll(const std::string &bytes, int64_t deadlineMs, Socket cancel, std::string &error)
{
    IoResult result = send(bytes);
    // After a time-out or a cancel the rest stays in m_unsent, ahead of anything sent later.
    while (result == IoResult::WouldBlock) {
        const WaitEnd end = waitFor(m_socket, true, deadlineMs, cancel);
        if (end != WaitEnd::Ready) {
            error = m_server.text() + ": sending timed out";
            return end == WaitEnd::Cancelled ? NIVRALIC_CANCELLED : NIVRALIC_TIMED_OUT;
        }
        result = flush();
    }
    if (result != IoResult::Done) {
        error = m_server.text() + ": the connection broke while sending";
        return NIVRALIC_CONNECTION_LOST;
    }
    return NIVRALIC_OK;
}

int Connection::readAnswer(Answer &answer, int64_t deadlineMs, Socket cancel, std::string &error)
{
    for (;;) {
        // The reader is asked before the socket, since an earlier receive may have brought this
        // answer already and waiting for more bytes could then time out.
        switch (m_reader.next(answer, error)) {
        case AnswerReader::Result::Complete:
            return NIVRALIC_OK;
        case AnswerReader::Result::Bad:
            error = m_server.text() + ": " + error;
            return NIVRALIC_BAD_ANSWER;
        case AnswerReader::Result::Incomplete:
            break;
        }
        const IoResult result = receive();
        if (result == IoResult::Closed || result == IoResult::Failed) {
            error = m_server.text() + ": the server closed the connection without a whole answer";
            return NIVRALIC_CONNECTION_LOST;
        }
        if (result == IoResult::WouldBlock) {
            const WaitEnd end = waitFor(m_socket, false, deadlineMs, cancel);
            if (end != WaitEnd::Ready) {
                error = m_server.text() + ": no answer in time";
                return end == WaitEnd::Cancelled ? NIVRALIC_CANCELLED : NIVRALIC_TIMED_OUT;
            }
        }
    }
}

} // namespace nivralic
