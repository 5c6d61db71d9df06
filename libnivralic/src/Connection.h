// One connection to a license server, plain or TLS, on a socket that never
// blocks: waits with a deadline for an acquire on the caller's thread, or
// sends and receives what it can now for the heartbeat thread.
#pragma once

#include "AnswerReader.h"
#include "Platform.h"
#include "Tls.h"

#include <memory>
#include <string>

namespace nivralic {

struct Server {
    std::string host;
    int port = 0;
    bool tls = false;
    // "host:port" as the user wrote it, IPv6 addresses in brackets.
    std::string text() const;
};

class Connection {
public:
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects, and shakes hands for TLS; null with code and error set.
    static std::unique_ptr<Connection> open(const Server &server, const TlsSettings *tls, int64_t deadlineMs,
                                            Socket cancel, int &code, std::string &error);

    // Blocking with a deadline; NIVRALIC_OK or the failure's code.
    int sendAll(const std::string &bytes, int64_t deadlineMs, Socket cancel, std::string &error);
    int readAnswer(Answer &answer, int64_t deadlineMs, Socket cancel, std::string &error);

    // Without blocking: queues bytes and sends what the socket takes.
    IoResult send(const std::string &bytes);
    IoResult flush();
    bool hasUnsent() const { return !m_unsent.empty(); }
    // Receives what has come into the reader's buffer.
    IoResult receive();
    AnswerReader &reader() { return m_reader; }

    Socket socket() const { return m_socket; }
    const Server &server() const { return m_server; }

private:
    Connection(const Server &server, Socket socket) : m_server(server), m_socket(socket) {}

    Server m_server;
    Socket m_socket;
    std::unique_ptr<TlsSession> m_tls;
    std::string m_unsent;
    AnswerReader m_reader;
};

} // namespace nivralic
