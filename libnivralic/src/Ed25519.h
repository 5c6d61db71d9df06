// Ed25519 signatures checked with OpenSSL; a build without it checks none.
#pragma once

#include <string>

namespace nivralic {

enum class SignatureCheck { Valid, Invalid, Unavailable };

// False in a build that cannot check signatures.
bool signaturesAvailable();
// publicKey: the key's 32 raw bytes.
SignatureCheck checkEd25519(const std::string &publicKey, const std::string &message, const std::string &signature);

} // namespace nivralic
