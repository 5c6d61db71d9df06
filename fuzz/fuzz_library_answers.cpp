// The client library's reader on any bytes, in any pieces, as a server or
// anything posing as one may send them: whole answers are read as the
// answer to an acquire and to a heartbeat; what is held unread never passes
// one answer's limit, and no text handed on holds a control character.
#include "AnswerReader.h"
#include "Messages.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

void checkText(const std::string &text)
{
    if (text.size() > 1024)
        __builtin_trap();
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the size of the pieces the rest comes in.
    const size_t piece = 1 + data[0] % 97;
    nivralic::AnswerReader reader;
    for (size_t offset = 1; offset < size; offset += piece) {
        // As a connection receives: never more than the limit and a piece.
        if (reader.buffer().size() > nivralic::AnswerReader::bufferLimit)
            return 0;
        reader.buffer().append(reinterpret_cast<const char *>(data + offset), std::min(piece, size - offset));
        for (;;) {
            nivralic::Answer answer;
            std::string error;
            const auto result = reader.next(answer, error);
            if (result == nivralic::AnswerReader::Result::Bad) {
                if (error.empty())
                    __builtin_trap();
                return 0;
            }
            if (result == nivralic::AnswerReader::Result::Incomplete) {
                if (reader.buffer().size() > nivralic::AnswerReader::bufferLimit)
                    __builtin_trap();
                break;
            }
            if (answer.body.size() > nivralic::AnswerReader::bodyLimit)
                __builtin_trap();
            const nivralic::ServerAnswer acquire = nivralic::readAcquireAnswer(answer);
            checkText(acquire.message);
            checkText(acquire.leaseId);
            checkText(nivralic::readHeartbeatAnswer(answer).message);
        }
    }
    return 0;
}
