// Reads the server's HTTP/1.1 answers from the bytes a connection received:
// a status line, headers and a body of Content-Length bytes, each within a
// limit. Anything else (no length, chunked, an answer too big, garbage) is
// refused with a text that quotes nothing of it.
#pragma once

#include <string>

namespace nivralic {

struct Answer {
    int status = 0;
    std::string body;
    bool closes = false; // "Connection: close"
};

class AnswerReader {
public:
    static constexpr size_t headLimit = 16 * 1024;
    static constexpr size_t bodyLimit = 64 * 1024;
    // What a connection may hold unread: one whole answer at most.
    static constexpr size_t bufferLimit = headLimit + bodyLimit;

    enum class Result { Complete, Incomplete, Bad };

    // The bytes received and not yet read as an answer.
    std::string &buffer() { return m_buffer; }
    // Takes the next whole answer from the buffer.
    Result next(Answer &answer, std::string &error);

private:
    std::string m_buffer;
};

} // namespace nivralic
