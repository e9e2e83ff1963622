/*
 * Gives tests their temporary directories, whole-file reads and writes, repeatable pseudo-random
 * data and a throwaway TLS certificate. TempDir owns its directory and removes it on destruction;
 * the other functions keep no state between calls.
 */
#include "support/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace talvenor::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "talvenor-test-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X characters in the string's own buffer, so the
    // path is taken only afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may leave read-only directories behind; make them removable.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers it too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // One read into the buffer, not a character at a time: unoptimised
    // sanitizer builds spend most of a test of whole installs in here.
    std::ostringstream out;
    // An empty file makes this set the fail bit on out, but str() still returns the empty string
    // that is wanted.
    out << in.rdbuf();
    return std::move(out).str();
}

std::vector<std::uint8_t> seeded_bytes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < n; i += 8) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // Takes each 64-bit value lowest byte first, so the bytes are the same on any host. For n
        // = 10 the second round writes only two. A longer request with the same seed begins with
        // the same bytes.
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
    }
    return out;
}

// The bytes are arbitrary, so the string may contain zeros and need not be valid UTF-8.
std::string seeded_text(std::size_t n, std::uint64_t seed) {
    auto bytes = seeded_bytes(n, seed);
    return {bytes.begin(), bytes.end()};
}

bool make_certificate(const std::filesystem::path& dir, const std::string& names) {
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=talvenor-test -addext subjectAltName=" +
        names + " -keyout '" + (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null";
    // False also covers a machine without the openssl tool. Its messages are discarded, so the
    // caller learns only that no certificate was made.
    return std::system(command.c_str()) == 0;
}

} // namespace talvenor::test
