#pragma once
// SHA-256 as the one form in which the launcher compares hashes, and the
// check of a directory against a release.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/release.h"

namespace talvenor {

// A streaming SHA-256 (OpenSSL's EVP, which uses the CPU's SHA instructions).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The hash of everything fed so far as 64 lowercase hex digits; the
    // object then starts over.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string digest(std::span<const std::uint8_t> bytes);
std::string digest(std::string_view bytes);

// Every file of the release must be in `dir` with its size and hash; files
// the release does not list are not looked at. The first failure ends it.
Result<void> verify(const std::filesystem::path& dir, const Release& release);

} // namespace talvenor
