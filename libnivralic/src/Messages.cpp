/*
 * Builds the HTTP requests the library sends and turns the server's JSON answers into ServerAnswer
 * values or return codes. Requests are framed by postRequest, and answer bodies are parsed by
 * objectOf, except for the usual heartbeat answer, which is compared as text. Optional members
 * that are missing or of the wrong type fall back to defaults, while a missing deciding boolean
 * makes the whole answer NIVRALIC_BAD_ANSWER. Messages for people go through cleanText; tokens and
 * certificates stay as they came.
 */
#include "Messages.h"

#include "Codes.h"
#include "nivralic/nivralic.h"

#include <nlohmann/json.hpp>

namespace nivralic {

namespace {

using Json = nlohmann::json;

constexpr size_t messageLimit = 1024;

std::string postRequest(const std::string &path, const std::string &host, const std::string &body)
{
    // Content-Length counts bytes, not characters, so the body must be in its final encoding here.
    return "POST " + path + " HTTP/1.1\r\nHost: " + host
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string textMember(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Out of range means the fallback, not the nearest bound: a heartbeatTimeout of 90000 gives 10,
// and so does 10.0, which is not an integer to the parser. The upper bound also keeps the value in
// an int once it is turned into milliseconds: 86400 gives 86400000.
int wholeMember(const Json &object, const char *key, int fallback)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return fallback;
    const long long value = found->get<long long>();
    return value < 0 || value > 86400 ? fallback : static_cast<int>(value);
}

ServerAnswer unreadable(const std::string &why)
{
    ServerAnswer answer;
    answer.code = NIVRALIC_BAD_ANSWER;
    answer.message = why;
    return answer;
}

// The body as a JSON object, or a discarded value.
Json objectOf(const Answer &answer)
{
    // With false as its last argument parse returns a discarded value instead of throwing. Valid
    // JSON of another type, such as [1], is discarded too, so callers need a single test.
    Json body = Json::parse(answer.body, nullptr, false);
    return body.is_object() ? body : Json(Json::value_t::discarded);
}

} // namespace

std::string cleanText(const std::string &text)
{
    std::string clean = text.substr(0, messageLimit);
    if (text.size() > messageLimit) {
        // Not in the middle of a UTF-8 sequence.
        size_t end = clean.size();
        // Steps back over continuation bytes, then over the lead byte, so the last multi-byte
        // sequence goes whether it is complete or not. If the cut leaves E2 82 of a three-byte
        // character, 82 goes first, then E2, and 1022 bytes remain.
        while (end > 0 && (static_cast<unsigned char>(clean[end - 1]) & 0xC0) == 0x80)
            --end;
        if (end > 0 && static_cast<unsigned char>(clean[end - 1]) >= 0xC0)
            --end;
        clean.resize(end);
    }
    for (char &c : clean) {
        // Line breaks and tabs are replaced as well, so the text stays on one line. The cast
        // matters where char is signed: bytes from 0x80 up would be negative and each turn into
        // '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return clean;
}

std::string acquireRequest(const AcquireFields &fields, const std::string &host)
{
    // These five members are sent even when empty, the ones below only when set. The protocol
    // number travels as a string, 2 as "2".
    Json body = {{"protocol", std::to_string(fields.protocol)}, {"product", fields.product}, {"version", fields.version},
                 {"releaseDate", fields.releaseDate}, {"sessionToken", fields.sessionToken}};
    if (!fields.user.empty())
        body["user"] = fields.user;
    if (!fields.host.empty())
        body["host"] = fields.host;
    if (fields.waitSeconds > 0)
        body["wait"] = fields.waitSeconds;
    if (fields.resumable)
        body["resumable"] = true;
    if (!fields.resumeToken.empty())
        body["resumeToken"] = fields.resumeToken;
    if (fields.borrowSeconds > 0)
        body["borrow"] = fields.borrowSeconds;
    // Texts the application passed that are not UTF-8 go out with the
    // offending bytes replaced, not as an exception.
    return postRequest("/licenses/acquire", host, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

const std::string &heartbeatRequest()
{
    // Built once and shared by all leases, as nothing in it depends on the lease.
    static const std::string request = postRequest("/licenses/heartbeat", "-", R"({"heartbeat": true})");
    return request;
}

std::string heartbeatRequest(int64_t idleSeconds)
{
    // The number needs no escaping: 90 gives {"heartbeat": true, "idle": 90}.
    return postRequest("/licenses/heartbeat", "-", R"({"heartbeat": true, "idle": )" + std::to_string(idleSeconds) + "}");
}

const std::string &releaseRequest()
{
    // Goes to the same path as a heartbeat; the body alone tells the two apart.
    static const std::string request = postRequest("/licenses/heartbeat", "-", R"({"release": true})");
    return request;
}

std::string returnRequest(const std::string &certificate, const std::string &host)
{
    return postRequest("/licenses/return", host, Json{{"borrowCertificate", certificate}}.dump());
}

int readReturnAnswer(const Answer &answer, std::string &message)
{
    const Json body = objectOf(answer);
    const auto returned = body.is_discarded() ? body.end() : body.find("returned");
    // A "returned" that is not a boolean, such as the string "true", makes the answer unreadable
    // rather than a refusal.
    if (body.is_discarded() || returned == body.end() || !returned->is_boolean()) {
        message = "the server's answer to the return cannot be read";
        return NIVRALIC_BAD_ANSWER;
    }
    message = cleanText(textMember(body, "message"));
    return returned->get<bool>() ? NIVRALIC_OK : NIVRALIC_BORROW_INVALID;
}

ServerAnswer readAcquireAnswer(const Answer &answer)
{
    const Json body = objectOf(answer);
    if (body.is_discarded())
        return unreadable("the server's answer to the acquire is not a JSON object");
    const auto result = body.find("result");
    if (result == body.end() || !result->is_boolean())
        return unreadable("the server's answer to the acquire has no result");
    ServerAnswer read;
    read.message = cleanText(textMember(body, "message"));
    if (result->get<bool>()) {
        // Only a grant is tied to status 200; a denial is read whatever its status.
        if (answer.status != 200)
            return unreadable("the server granted a seat with HTTP status " + std::to_string(answer.status));
        read.kind = ServerAnswer::Kind::Grant;
        read.leaseId = cleanText(textMember(body, "lease"));
        // Not cleaned or shortened, unlike the lease id: the token and the certificate go back to
        // a server later and must be unchanged.
        read.resumeToken = textMember(body, "resumeToken");
        read.borrowCertificate = textMember(body, "borrowCertificate");
        read.heartbeatTimeoutSeconds = wholeMember(body, "heartbeatTimeout", 10);
        // Unless an interval is set, a lease beats at half the time-out, so 2 seconds means a beat
        // every 1000 ms, while the 0 that wholeMember lets through would leave no interval at all.
        if (read.heartbeatTimeoutSeconds < 2)
            read.heartbeatTimeoutSeconds = 2;
        return read;
    }
    read.kind = ServerAnswer::Kind::Denial;
    const std::string reason = textMember(body, "reason");
    // A server of protocol 1 names no reason: unknown, as a word of a later protocol is.
    read.code = codeOfReason(reason);
    // A 400 without a reason word has only its status to go by, so it replaces the code found for
    // the empty word.
    if (reason.empty() && answer.status == 400)
        read.code = NIVRALIC_MALFORMED_REQUEST;
    read.retryAfterSeconds = wholeMember(body, "retryAfter", 0);
    return read;
}

ServerAnswer readHeartbeatAnswer(const Answer &answer)
{
    // The answer every heartbeat gets, byte for byte, read without a parser.
    static const std::string heartbeatAnswered = "{\n    \"heartbeat\": true\n}\n";
    // A body that differs even in spacing goes on to the parser below, which comes to the same
    // result.
    if (answer.status == 200 && answer.body == heartbeatAnswered) {
        ServerAnswer read;
        read.kind = ServerAnswer::Kind::HeartbeatAnswered;
        return read;
    }
    const Json body = objectOf(answer);
    if (body.is_discarded())
        return unreadable("the server's answer to a heartbeat is not a JSON object");
    ServerAnswer read;
    // Looked for before "heartbeat", because an answer to a release that lacks that member would
    // otherwise be unreadable.
    const auto released = body.find("released");
    if (released != body.end() && released->is_boolean() && released->get<bool>()) {
        read.kind = ServerAnswer::Kind::Released;
        return read;
    }
    const auto heartbeat = body.find("heartbeat");
    if (heartbeat == body.end() || !heartbeat->is_boolean())
        return unreadable("the server's answer to a heartbeat has no heartbeat");
    if (heartbeat->get<bool>()) {
        read.kind = ServerAnswer::Kind::HeartbeatAnswered;
        return read;
    }
    // "heartbeat" is false here. The code matters to Heartbeats::readAnswers, which tries to
    // resume a resumable lease after NIVRALIC_SERVER_STOPPED and ends it for other reasons.
    read.kind = ServerAnswer::Kind::LeaseEnded;
    read.code = codeOfReason(textMember(body, "reason"));
    read.message = cleanText(textMember(body, "message"));
    return read;
}

} // namespace nivralic
