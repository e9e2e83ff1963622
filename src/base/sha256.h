#pragma once
// SHA-256 as the one form in which the launcher compares hashes: 64
// lowercase hexadecimal digits, compared as text.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

} // namespace talvenor
