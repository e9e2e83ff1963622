/*
 * Keeps the process-wide state behind the fuzz targets: one signer and one scratch directory, each
 * built on first use and reused by every later input. A failed check and a directory that cannot
 * be made end the same way, in `fail` and its abort.
 */
#include "fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "support/signing.h"

namespace talvenor::fuzz {

namespace fs = std::filesystem;

namespace {

const test::Signer& signer() {
    static const test::Signer made(test::counting_seed());
    return made;
}

} // namespace

void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

const fs::path& scratch() {
    static const fs::path dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/talvenor-fuzz-XXXXXX";
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and
        // holds the real directory name afterwards.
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

// The set sorts the names, so the text does not depend on the order the file system returns. A
// directory that is missing or cannot be opened lists as empty text.
std::string listing(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
    std::string out;
    for (const auto& name : names) out += name + "\n";
    return out;
}

const Feed::Key& key() { return signer().public_key(); }

std::string sign(std::string_view message) { return signer().sign(message); }

} // namespace talvenor::fuzz
