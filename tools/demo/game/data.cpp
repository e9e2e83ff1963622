// talvenor-demo-data OUT SEGMENT...: writes the file OUT as the given
// segments back to back. A segment SEED:OFFSET:LENGTH is the bytes
// [OFFSET, OFFSET + LENGTH) of the endless pseudo-random stream of SEED;
// sizes take a K or M suffix (KiB, MiB).
//
// Every byte of a stream can be computed on its own, so a later version of
// a file is written as pieces of the earlier one's stream around new
// pieces: the chunker then finds the old blocks again, the way it would in a
// patched game file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace {

struct Segment {
    std::uint64_t seed = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// splitmix64's finaliser over the word's index; fast and well mixed enough
// that the chunker sees data like compressed game files.
std::uint64_t word(std::uint64_t seed, std::uint64_t index) {
    std::uint64_t z = index * 0x9e3779b97f4a7c15u + seed * 0xd1b54a32d192ed03u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

bool parse_size(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    std::uint64_t unit = 1;
    if (text.back() == 'K') unit = 1024;
    if (text.back() == 'M') unit = 1024 * 1024;
    if (unit != 1) text.remove_suffix(1);
    if (text.empty() || text.size() > 12) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = value * unit;
    return true;
}

bool parse_segment(std::string_view text, Segment& out) {
    std::size_t first = text.find(':');
    std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    return parse_size(text.substr(0, first), out.seed) &&
           parse_size(text.substr(first + 1, second - first - 1), out.offset) &&
           parse_size(text.substr(second + 1), out.length);
}

void append(std::string& bytes, const Segment& segment) {
    std::uint64_t end = segment.offset + segment.length;
    for (std::uint64_t at = segment.offset; at < end;) {
        std::uint64_t w = word(segment.seed, at / 8);
        for (std::uint64_t byte = at % 8; byte < 8 && at < end; ++byte, ++at)
            bytes.push_back(static_cast<char>((w >> (8 * byte)) & 0xff));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: talvenor-demo-data OUT SEED:OFFSET:LENGTH...\n", stderr);
        return 2;
    }
    std::vector<Segment> segments;
    std::uint64_t total = 0;
    for (int i = 2; i < argc; ++i) {
        Segment segment;
        if (!parse_segment(argv[i], segment)) {
            std::fprintf(stderr, "talvenor-demo-data: bad segment \"%s\"\n", argv[i]);
            return 2;
        }
        segments.push_back(segment);
        total += segment.length;
    }
    std::string bytes;
    bytes.reserve(total);
    for (const Segment& segment : segments) append(bytes, segment);
    // The file is a cache that can be made again, so it needs no flush.
    auto saved = talvenor::save(argv[1], bytes, talvenor::Durability::unflushed);
    if (!saved) {
        std::fprintf(stderr, "talvenor-demo-data: %s\n", saved.error().text().c_str());
        return 1;
    }
    return 0;
}
