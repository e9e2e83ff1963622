#pragma once
// Small fixtures shared by every test: a temporary directory that removes
// itself, files written in one call, and replayable pseudo-random data.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// A self-signed certificate made for the test, as dir/cert.pem and
// dir/key.pem, for `names` as subject alternative names (for example
// "IP:127.0.0.1"). False when openssl fails.
bool make_certificate(const std::filesystem::path& dir, const std::string& names);

// Bytes from a fixed seed (splitmix64), so a failure replays exactly.
std::vector<std::uint8_t> seeded_bytes(std::size_t n, std::uint64_t seed);
std::string seeded_text(std::size_t n, std::uint64_t seed);

} // namespace talvenor::test
