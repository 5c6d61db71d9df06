// A build without OpenSSL: no signature can be checked, so no borrowed seat
// is served from its certificate.
#include "Ed25519.h"

namespace nivralic {

bool signaturesAvailable()
{
    return false;
}

SignatureCheck checkEd25519(const std::string &, const std::string &, const std::string &)
{
    return SignatureCheck::Unavailable;
}

} // namespace nivralic
