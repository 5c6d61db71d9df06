// The return codes, the protocol's reason words they stand for, and their
// texts: one table for reading answers and for nivralic_strerror.
#pragma once

#include <string>

namespace nivralic {

// The code of a reason word of the protocol; NIVRALIC_UNKNOWN_REASON for
// a word this library does not know.
int codeOfReason(const std::string &reason);
const char *textOfCode(int code);
// The reason word, or the library's own name ("connection_lost").
const char *nameOfCode(int code);

} // namespace nivralic
