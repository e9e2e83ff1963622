/*
 * Wraps libsodium's Ed25519 calls so that failures come back as errors carrying fixed messages.
 * Checking a key, verifying and deriving a key pair each start the library first, and a failed
 * start ends them there. Signing needs no start of its own, since a key pair comes only from a
 * seed, after that step.
 */
#include "base/signature.h"

#include <sodium.h>

#include <mutex>

namespace talvenor {
namespace {

// The header names these sizes without including libsodium; a mismatch would let the calls below
// read or write past the arrays.
static_assert(ED25519_SIGNATURE_SIZE == crypto_sign_BYTES);
static_assert(sizeof(Ed25519Key) == crypto_sign_PUBLICKEYBYTES);
static_assert(ED25519_SEED_SIZE == crypto_sign_SEEDBYTES);

// libsodium starts once per process, whichever thread asks first.
Result<void> start() {
    // The first outcome is kept for the whole process: a failed start is not tried again, and
    // every later call gets the same error.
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
    // libsodium takes the signature as a bare pointer and reads 64 bytes, so a shorter one must be
    // stopped here.
    if (signature.size() != ED25519_SIGNATURE_SIZE) return Error("Ed25519 signature must be 64 bytes");
    // libsodium's detached verification is the strict form: it refuses a
    // non-canonical S, small-order R and keys, and compares R byte for byte.
    int status =
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data());
    if (status != 0) return Error("Ed25519 signature verification failed");
    return {};
}

Ed25519SigningKey::Ed25519SigningKey(Ed25519SigningKey&& other) noexcept
    : secret_(other.secret_), public_(other.public_) {
    // Moving an array copies its bytes, so the source is wiped to leave the secret in one place.
    wipe_secret(other.secret_.data(), other.secret_.size());
}

Ed25519SigningKey::~Ed25519SigningKey() { wipe_secret(secret_.data(), secret_.size()); }

Result<Ed25519SigningKey> Ed25519SigningKey::from_seed(std::span<const std::uint8_t, ED25519_SEED_SIZE> seed) {
    TRY(start());
    static_assert(sizeof secret_ == crypto_sign_SECRETKEYBYTES);
    Ed25519SigningKey key;
    // Fills both halves of the pair; the caller's seed is only read, and wiping it stays with the
    // caller.
    crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
    return key;
}

Ed25519Signature Ed25519SigningKey::sign(std::string_view message) const {
    Ed25519Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_.data());
    return signature;
}

void wipe_secret(void* data, std::size_t size) { sodium_memzero(data, size); }

} // namespace talvenor
