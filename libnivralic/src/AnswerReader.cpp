/*
 * Cuts one HTTP/1.1 answer at a time off the front of the received bytes. next() looks for the end
 * of the head, checks the status line and headers, then waits for Content-Length bytes of body.
 * Bytes leave the buffer only with a Complete answer; after Incomplete the caller adds more to
 * buffer() and calls again, and the head is parsed anew.
 */
#include "AnswerReader.h"

#include "Text.h"

#include <cctype>
#include <cstring>

namespace nivralic {

namespace {

bool equalsIgnoringCase(const std::string &a, const char *b)
{
    const size_t size = std::strlen(b);
    if (a.size() != size)
        return false;
    for (size_t i = 0; i < size; ++i) {
        // tolower is undefined for negative values, which a plain char can hold, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Works by fixed positions: the minor version digit at 7, a space at 8, the status at 9 to 11,
// then the end or a space, so "HTTP/1.1 2000" is refused.
bool readStatusLine(const std::string &line, int &status)
{
    // "HTTP/1.1 200 OK"
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit(static_cast<unsigned char>(line[7]))
        || line[8] != ' ')
        return false;
    for (size_t i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return false;
    }
    status = std::stoi(line.substr(9, 3));
    return line.size() == 12 || line[12] == ' ';
}

} // namespace

AnswerReader::Result AnswerReader::next(Answer &answer, std::string &error)
{
    const size_t headEnd = m_buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        if (m_buffer.size() <= headLimit)
            return Result::Incomplete;
        error = "the answer's head is longer than 16 KiB";
        return Result::Bad;
    }
    if (headEnd > headLimit) {
        error = "the answer's head is longer than 16 KiB";
        return Result::Bad;
    }
    answer = Answer();
    long long length = -1;
    size_t lineStart = 0;
    for (bool first = true; lineStart < headEnd; first = false) {
        // This search cannot fail: the blank line found at headEnd begins with the line end of the
        // last header.
        size_t lineEnd = m_buffer.find("\r\n", lineStart);
        const std::string line = m_buffer.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            if (!readStatusLine(line, answer.status)) {
                error = "the server's answer is not HTTP/1.1";
                return Result::Bad;
            }
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            error = "the answer has a header line without a name";
            return Result::Bad;
        }
        const std::string name = line.substr(0, colon);
        const std::string value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) {
            // Nine digits at most keep stoll within range. A length already set means a second
            // Content-Length, refused even when both agree.
            if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos
                || length >= 0) {
                error = "the answer's Content-Length is not one number";
                return Result::Bad;
            }
            length = std::stoll(value);
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            error = "the answer's body has no length";
            return Result::Bad;
        } else if (equalsIgnoringCase(name, "Connection")) {
            answer.closes = equalsIgnoringCase(value, "close");
        }
    }
    if (length < 0) {
        error = "the answer's body has no length";
        return Result::Bad;
    }
    if (static_cast<size_t>(length) > bodyLimit) {
        error = "the answer's body is longer than 64 KiB";
        return Result::Bad;
    }
    const size_t bodyStart = headEnd + 4;
    if (m_buffer.size() - bodyStart < static_cast<size_t>(length))
        return Result::Incomplete;
    answer.body = m_buffer.substr(bodyStart, static_cast<size_t>(length));
    // What follows the body stays in the buffer as the start of the next answer.
    m_buffer.erase(0, bodyStart + static_cast<size_t>(length));
    return Result::Complete;
}

} // namespace nivralic
