/*
 * Computes an MD5 digest of a byte range through Windows CNG and returns none if any step fails;
 * each handle that was opened is released before returning.
 */
#include "platform/md5.h"

#include <windows.h>
#include <bcrypt.h>

namespace tarvelo::platform {

std::optional<Md5Digest> md5(std::string_view bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return std::nullopt;
    BCRYPT_HASH_HANDLE hash = nullptr;
    Md5Digest digest{};
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData takes at most 4 GiB at a time.
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const std::size_t rest = bytes.size() - done;
        // Chunks of 1 GiB keep each count within ULONG; 3 GiB is hashed in three calls.
        const ULONG chunk = rest > 0x40000000u ? 0x40000000u : static_cast<ULONG>(rest);
        ok = BCRYPT_SUCCESS(BCryptHashData(
            hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done)), chunk, 0));
        done += chunk;
    }
    if (ok) ok = BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    // hash stays null if creation failed, so only a created hash is destroyed.
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return std::nullopt;
    return digest;
}

}  // namespace tarvelo::platform
