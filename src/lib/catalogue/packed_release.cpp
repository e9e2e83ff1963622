/*
 * Turns a release of strings into the packed form and back, and writes the packed form as
 * catalogue text. `hash_bytes` decides how each block is kept: a hash it accepts is stored as
 * bytes, and other text goes to the file's `odd_hashes`, with its place counted from 1 in the
 * block. Whoever reads a block must look at `odd` before `hash`, as `matches`, `unpack` and
 * `write_blocks` do.
 */
#include "lib/catalogue/packed_release.h"

#include <cstring>

#include "base/hex.h"
#include "lib/catalogue/release_text.h"

namespace talvenor {
namespace {

// Capital digits are refused: "AB" would pack to the same byte as "ab", and unpacking could not
// give the capitals back.
int lower_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::vector<PackedBlock> pack_blocks(std::vector<Chunk>& chunks, std::vector<std::string>& odd_hashes) {
    std::vector<PackedBlock> out;
    out.reserve(chunks.size());
    for (Chunk& chunk : chunks) {
        PackedBlock block;
        block.size = chunk.size;
        if (auto bytes = hash_bytes(chunk.hash)) {
            block.hash = *bytes;
        } else {
            odd_hashes.push_back(std::move(chunk.hash));
            // Taken after the push, so the first odd hash gets 1 and 0 stays free to mean that
            // `hash` is valid.
            block.odd = static_cast<std::uint32_t>(odd_hashes.size());
        }
        out.push_back(block);
    }
    // Freed here rather than with the release, so that packing never holds
    // both forms of the whole catalogue.
    std::vector<Chunk>().swap(chunks);
    return out;
}

// A digest's digits need no escaping.
void quoted_hash(release_text::Out& out, const HashBytes& hash) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    // 66 characters for 32 bytes: two quotes and 64 digits. There is no terminating zero, so the
    // length is passed on explicitly.
    char text[2 + 2 * sizeof(HashBytes)];
    char* at = text;
    *at++ = '"';
    for (std::uint8_t byte : hash) *at++ = DIGITS[byte >> 4], *at++ = DIGITS[byte & 15];
    *at = '"';
    out.raw(std::string_view(text, sizeof text));
}

void write_blocks(release_text::Out& out, const PackedAsset& file) {
    release_text::sized(out, file.chunks, [&](release_text::Out& o, const PackedBlock& block) {
        if (block.odd) o.quoted(file.odd_hashes[block.odd - 1]);
        else quoted_hash(o, block.hash);
    });
}

} // namespace

std::optional<HashBytes> hash_bytes(std::string_view text) {
    HashBytes out;
    // Makes every index in the loop valid: the last pair read is at 62 and 63.
    if (text.size() != 2 * out.size()) return std::nullopt;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = lower_digit(text[2 * i]);
        int low = lower_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "a7" gives 10 << 4 | 7 = 167. Both digits were checked first, since the -1 of a bad one
        // would spoil the byte.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

bool PackedBlock::matches(std::string_view digest) const {
    // The `hash` of an odd block was never filled, so comparing it would mean nothing.
    if (odd != 0) return false;
    auto bytes = hash_bytes(digest);
    return bytes && *bytes == hash;
}

PackedRelease PackedRelease::pack(Release&& release) {
    PackedRelease out;
    out.platform = std::move(release.platform);
    out.channel = std::move(release.channel);
    out.version = std::move(release.version);
    out.title = std::move(release.title);
    out.notes = std::move(release.notes);
    out.files.reserve(release.files.size());
    for (Asset& file : release.files) {
        PackedAsset& packed = out.files.emplace_back();
        packed.path = std::move(file.path);
        packed.hash = std::move(file.hash);
        packed.size = file.size;
        packed.executable = file.executable;
        packed.chunks = pack_blocks(file.chunks, packed.odd_hashes);
        packed.objects = std::move(file.objects);
        packed.odd_hashes.shrink_to_fit();
    }
    // The strings and objects of these files have been moved away, so the emptied entries are
    // removed as well.
    release.files.clear();
    return out;
}

Release PackedRelease::files_only() const {
    Release out{platform, channel, version, title, notes, {}};
    out.files.reserve(files.size());
    for (const PackedAsset& file : files)
        out.files.push_back({file.path, file.hash, {}, {}, file.size, file.executable});
    return out;
}

Release PackedRelease::unpack() const {
    // Has one file for each packed file in the same order, so index i below pairs the two.
    Release out = files_only();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const PackedAsset& packed = files[i];
        Asset& file = out.files[i];
        file.chunks.reserve(packed.chunks.size());
        for (const PackedBlock& block : packed.chunks)
            file.chunks.push_back({block.size, block.odd ? packed.odd_hashes[block.odd - 1] : hex_encode(block.hash)});
        file.objects = packed.objects;
    }
    return out;
}

// Written twice, counting and then into a string of that size, so that the
// text is never copied to grow.
std::string PackedRelease::write() const {
    // Without a string it only counts. Both passes must use the same release and the same block
    // writer, or the reserved size would not be the size written.
    release_text::Out count(nullptr);
    release_text::write(count, *this, write_blocks);
    std::string text;
    text.reserve(count.size());
    release_text::Out out(&text);
    release_text::write(out, *this, write_blocks);
    return text;
}

std::size_t HashBytesHasher::operator()(const HashBytes& hash) const {
    std::size_t out;
    // Copied rather than read through a cast pointer, because an array of bytes need not be
    // aligned for a `size_t`.
    std::memcpy(&out, hash.data(), sizeof out);
    return out;
}

} // namespace talvenor
