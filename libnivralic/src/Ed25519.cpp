/*
 * Checks an Ed25519 signature over a whole message with OpenSSL, where whatever prevents the check
 * counts as Invalid.
 */
#include "Ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace nivralic {

bool signaturesAvailable()
{
    return true;
}

SignatureCheck checkEd25519(const std::string &publicKey, const std::string &message, const std::string &signature)
{
    // Raw bytes are expected: a key written in hex has 64 characters and ends here.
    if (publicKey.size() != 32 || signature.size() != 64)
        return SignatureCheck::Invalid;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.data()),
                                    publicKey.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return SignatureCheck::Invalid;
    const int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                                          signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
                                          message.size());
    // OpenSSL returns 0 for a mismatch and may return a negative value for an error, so only 1
    // counts.
    return verified == 1 ? SignatureCheck::Valid : SignatureCheck::Invalid;
}

} // namespace nivralic
