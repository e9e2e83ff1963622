/*
 * Backs the fuzz targets with a signing key pair and a scratch directory, both made on first use
 * and kept for the life of the process. Targets empty a directory with clear before write, which
 * creates no parent directories. Any setup error goes through fail and so ends the run like a
 * failed check.
 */
#include "fuzz.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

namespace talvenor::fuzz {

namespace fs = std::filesystem;

namespace {

struct Keys {
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    Feed::Key public_key;
};

const Keys& keys() {
    static const Keys made = [] {
        // A repeat call returns 1, so only a negative result is an error.
        if (sodium_init() < 0) fail("libsodium did not start");
        Keys k;
        unsigned char seed[crypto_sign_SEEDBYTES];
        // A fixed seed (1, 8, 15 and so on) gives the same keys in every run, so a saved input
        // reproduces its result.
        for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        crypto_sign_seed_keypair(k.public_key.data(), k.secret, seed);
        return k;
    }();
    return made;
}

} // namespace

void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    // Abort skips atexit handlers, so a failed run leaves its scratch directory behind.
    std::abort();
}

const fs::path& scratch() {
    static const fs::path dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/talvenor-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) fail("no scratch directory");
        return fs::path(pattern);
    }();
    // Registered after `dir` is made, so it runs before `dir` is destroyed.
    [[maybe_unused]] static const int removed = std::atexit([] {
        std::error_code ec;
        fs::remove_all(dir, ec);
    });
    return dir;
}

void clear(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) fail("cannot make a scratch directory");
}

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write a scratch file");
}

std::string listing(const fs::path& dir) {
    // The set sorts the names, so the result does not depend on directory order; a missing
    // directory yields an empty string.
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
    std::string out;
    for (const auto& name : names) out += name + "\n";
    return out;
}

const Feed::Key& key() { return keys().public_key; }

std::string sign(std::string_view message) {
    // A 3-byte message gives 67 bytes, signature first.
    std::string out(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), keys().secret);
    out += message;
    return out;
}

} // namespace talvenor::fuzz
