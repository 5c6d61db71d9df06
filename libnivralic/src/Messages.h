// The protocol's messages: the requests the library sends, and what the
// server's answers mean. Protocol 2, unless an acquire asks for 1, whose
// answers read the same but name no reason.
#pragma once

#include "AnswerReader.h"

#include <cstdint>
#include <string>

namespace nivralic {

struct AcquireFields {
    std::string product;
    std::string version;
    std::string releaseDate;
    std::string sessionToken;
    std::string user;
    std::string host;
    int waitSeconds = 0;
    bool resumable = true;
    std::string resumeToken;
    int protocol = 2;
    int borrowSeconds = 0; // 0: a seat held with heartbeats
};

// Whole HTTP requests, ready to send; host names the server.
std::string acquireRequest(const AcquireFields &fields, const std::string &host);
const std::string &heartbeatRequest();
// A heartbeat that tells how long the application's user has been idle.
std::string heartbeatRequest(int64_t idleSeconds);
const std::string &releaseRequest();
// Gives a borrowed seat back before its end.
std::string returnRequest(const std::string &certificate, const std::string &host);

struct ServerAnswer {
    enum class Kind { Grant, Denial, HeartbeatAnswered, LeaseEnded, Released, Unreadable };
    Kind kind = Kind::Unreadable;
    int code = 0;            // a denial's or a lease end's; NIVRALIC_BAD_ANSWER when unreadable
    std::string message;     // the server's text, cleaned; or why it is unreadable
    std::string leaseId;
    std::string resumeToken;
    int heartbeatTimeoutSeconds = 10;
    int retryAfterSeconds = 0;
    // A borrowed seat's certificate; empty for a seat held with heartbeats.
    std::string borrowCertificate;
};

ServerAnswer readAcquireAnswer(const Answer &answer);
ServerAnswer readHeartbeatAnswer(const Answer &answer);
// NIVRALIC_OK when the seat went back; else the code, with the server's text in message.
int readReturnAnswer(const Answer &answer, std::string &message);

// A text from the server as it may be shown: control characters become
// '?', and at most 1024 bytes of it are kept, cut at a character.
std::string cleanText(const std::string &text);

} // namespace nivralic
