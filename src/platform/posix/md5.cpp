/*
 * Computes an MD5 digest with OpenSSL's one-shot EVP_Digest; failure, or a reported size unlike
 * the digest array's, gives nullopt.
 */
#include "platform/md5.h"

#include <openssl/evp.h>

namespace tarvelo::platform {

std::optional<Md5Digest> md5(std::string_view bytes) {
    Md5Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
        size != digest.size())
        return std::nullopt;
    return digest;
}

}  // namespace tarvelo::platform
