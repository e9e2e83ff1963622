/*
 * Hashes with OpenSSL's EVP SHA-256, either piecewise through one reusable context or in a single
 * call; both routes end in hex_encode over the 32 raw bytes, so equal input gives equal text.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/hex.h"

namespace talvenor {

struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
    void start() {
        // Failing here means the process is out of memory or OpenSSL is
        // broken; neither is an error a caller could handle.
        if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) std::abort();
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->start(); }
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()); }

std::string Sha256::finish() {
    std::uint8_t out[32];
    unsigned length = 0;
    EVP_DigestFinal_ex(state_->context, out, &length);
    // A finalised context takes no more data until it is initialised again; this restart lets the
    // next update begin a fresh hash in the same allocation.
    state_->start();
    return hex_encode(out);
}

std::string digest(std::span<const std::uint8_t> bytes) {
    std::uint8_t out[32];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
    return hex_encode(out);
}

std::string digest(std::string_view bytes) {
    return digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace talvenor
