#include "base/signature.h"

#include <sodium.h>

#include <mutex>

namespace talvenor {
namespace {

static_assert(ED25519_SIGNATURE_SIZE == crypto_sign_BYTES);
static_assert(sizeof(Ed25519Key) == crypto_sign_PUBLICKEYBYTES);

// libsodium starts once per process, whichever thread asks first.
Result<void> start() {
    static std::once_flag once;
    static int status = -1;
    std::call_once(once, [] { status = sodium_init(); });
    if (status < 0) return Error("The Ed25519 verifier could not start");
    return {};
}

} // namespace

Result<void> ed25519_check_key(const Ed25519Key& key) {
    TRY(start());
    // Adding the neutral element goes through libsodium's decoding of the
    // point and nothing else.
    unsigned char identity[crypto_core_ed25519_BYTES] = {1};
    unsigned char sum[crypto_core_ed25519_BYTES];
    if (crypto_core_ed25519_add(sum, key.data(), identity) != 0)
        return Error("Ed25519 public key is not a valid point encoding");
    return {};
}

Result<void> ed25519_verify(const Ed25519Key& key, std::string_view signature, std::string_view message) {
    TRY(start());
    if (signature.size() != ED25519_SIGNATURE_SIZE) return Error("Ed25519 signature must be 64 bytes");
    // libsodium's detached verification is the strict form: it refuses a
    // non-canonical S, small-order R and keys, and compares R byte for byte.
    int status =
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data());
    if (status != 0) return Error("Ed25519 signature verification failed");
    return {};
}

} // namespace talvenor
