// One acquire (or resume) asked of one server, on the calling thread.
#pragma once

#include "Connection.h"
#include "Messages.h"
#include "nivralic/nivralic.h"

#include <memory>
#include <string>

namespace nivralic {

struct Attempt {
    // NIVRALIC_OK when the server answered: answer says what.
    int code = NIVRALIC_OK;
    std::string error;
    ServerAnswer answer;
    // The answer's body as it came, when the server answered.
    std::string body;
    // The lease's connection, after a grant.
    std::unique_ptr<Connection> connection;
};

// timeoutMs bounds the connection, the handshake and the answer; a request
// that waits in line has waitSeconds more for its answer.
Attempt askServer(const Server &server, const TlsSettings *tls, const AcquireFields &fields, int timeoutMs,
                  Socket cancel);

} // namespace nivralic
