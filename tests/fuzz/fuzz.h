#pragma once
// What every fuzz target shares: a hard stop that libFuzzer records as a
// crash, a scratch directory of the process's own, and the fixed Ed25519 key
// with which targets sign the bytes they are given, so that the code behind
// a signature check is reached too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/catalogue/feed.h"

namespace talvenor::fuzz {

// Prints `what` and aborts.
[[noreturn]] void fail(const char* what);
inline void require(bool holds, const char* what) {
    if (!holds) fail(what);
}

// An empty directory below TMPDIR, made once per process.
const std::filesystem::path& scratch();
// Makes `dir` an empty directory.
void clear(const std::filesystem::path& dir);
void write(const std::filesystem::path& path, std::string_view bytes);
// The names directly inside `dir`.
std::string listing(const std::filesystem::path& dir);

// The verifying key, and `message` signed under it: the 64-byte signature
// followed by the message.
const Feed::Key& key();
std::string sign(std::string_view message);

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace talvenor::fuzz
