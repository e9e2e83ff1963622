/*
 * Turns a release into a compact form and back, and writes that form as JSON without spaces. A
 * block hash of plain lowercase hex is kept as raw bytes; any other text goes to its file's
 * odd_hashes, and the block holds that entry's index plus one, with 0 meaning none. Unpacking and
 * writing follow the same index, so each hash comes back as it was spelled. Packing consumes its
 * input, while the other conversions only read the packed release.
 */
#include "lib/packed_release.h"

#include <cstring>

#include "lib/hex.h"
#include "lib/json_text.h"

namespace talvenor {
namespace {

// Uppercase is refused on purpose: the digits are written back in lowercase, so "AB" would return
// as "ab". Such a hash is kept as odd text instead.
int lower_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Keeps the order of the blocks, appends to `odd_hashes` and leaves `chunks` empty with its memory
// released.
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
            // Taken after the push, so the first odd hash gets 1 and 0 stays free to mean that the
            // raw bytes count.
            block.odd = static_cast<std::uint32_t>(odd_hashes.size());
        }
        out.push_back(block);
    }
    // Freed here rather than with the release, so that packing never holds
    // both forms of the whole catalogue.
    std::vector<Chunk>().swap(chunks);
    return out;
}

std::size_t decimal_length(std::uint64_t value) {
    // Starts at 1 because 0 is still one digit; 1234 is divided three times and gives 4.
    std::size_t length = 1;
    while (value >= 10) {
        value /= 10;
        ++length;
    }
    return length;
}

// The same writer runs twice: once only counting, then appending into a
// string reserved to that count, so the text is never copied to grow.
class Out {
public:
    // A null `text` makes this a counter only. The string is not owned and must outlive the
    // writer.
    explicit Out(std::string* text) : text_(text) {}
    std::size_t size() const { return size_; }
    void raw(std::string_view piece) {
        size_ += piece.size();
        if (text_) *text_ += piece;
    }
    void number(std::uint64_t value) {
        size_ += decimal_length(value);
        if (text_) *text_ += std::to_string(value);
    }
    // Only the release's own texts, paths, file and object hashes pass
    // here, not block hashes, so measuring by writing costs little.
    void quoted(std::string_view value) {
        std::string piece;
        json::append_string(piece, value);
        raw(piece);
    }
    // A digest's digits need no escaping.
    void quoted_hash(const HashBytes& hash) {
        // Two quotation marks and two digits a byte, so 32 bytes would count 66. This must equal
        // what is appended below, since the counting pass returns before writing.
        size_ += 2 + 2 * hash.size();
        if (!text_) return;
        static constexpr char DIGITS[] = "0123456789abcdef";
        text_->push_back('"');
        for (std::uint8_t byte : hash) {
            text_->push_back(DIGITS[byte >> 4]);
            text_->push_back(DIGITS[byte & 15]);
        }
        text_->push_back('"');
    }

private:
    std::string* text_;
    std::size_t size_ = 0;
};

void write_blocks(Out& out, const PackedAsset& file) {
    out.raw("[");
    for (std::size_t i = 0; i < file.chunks.size(); ++i) {
        const PackedBlock& block = file.chunks[i];
        out.raw(i ? ",{\"size\":" : "{\"size\":");
        out.number(block.size);
        out.raw(",\"hash\":");
        // Undoes the plus one of pack_blocks: odd 1 is odd_hashes[0].
        if (block.odd) out.quoted(file.odd_hashes[block.odd - 1]);
        else out.quoted_hash(block.hash);
        out.raw("}");
    }
    out.raw("]");
}

void write_objects(Out& out, const std::vector<Chunk>& objects) {
    out.raw("[");
    for (std::size_t i = 0; i < objects.size(); ++i) {
        out.raw(i ? ",{\"size\":" : "{\"size\":");
        out.number(objects[i].size);
        out.raw(",\"hash\":");
        out.quoted(objects[i].hash);
        out.raw("}");
    }
    out.raw("]");
}

// Release::read requires each of these names, so empty texts and lists are written too. Changing
// the order or spacing changes the bytes, and with them any digest taken of the text.
void write_release(Out& out, const PackedRelease& release) {
    out.raw("{\"platform\":");
    out.quoted(release.platform);
    out.raw(",\"channel\":");
    out.quoted(release.channel);
    out.raw(",\"version\":");
    out.quoted(release.version);
    out.raw(",\"title\":");
    out.quoted(release.title);
    out.raw(",\"notes\":");
    out.quoted(release.notes);
    out.raw(",\"files\":[");
    for (std::size_t i = 0; i < release.files.size(); ++i) {
        const PackedAsset& file = release.files[i];
        out.raw(i ? ",{\"path\":" : "{\"path\":");
        out.quoted(file.path);
        out.raw(",\"hash\":");
        out.quoted(file.hash);
        out.raw(",\"chunks\":");
        write_blocks(out, file);
        out.raw(",\"objects\":");
        write_objects(out, file.objects);
        out.raw(",\"size\":");
        out.number(file.size);
        out.raw("}");
    }
    out.raw("]}");
}

} // namespace

std::optional<HashBytes> hash_bytes(std::string_view text) {
    HashBytes out;
    // Tested first because the loop indexes `text` without a bounds check.
    if (text.size() != 2 * out.size()) return std::nullopt;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = lower_digit(text[2 * i]);
        int low = lower_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "af" gives 10 << 4 | 15, which is 175.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

bool PackedBlock::matches(std::string_view digest) const {
    // The raw bytes of an odd block hold no hash, so comparing them could match by accident.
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
        packed.chunks = pack_blocks(file.chunks, packed.odd_hashes);
        packed.objects = std::move(file.objects);
        packed.odd_hashes.shrink_to_fit();
    }
    release.files.clear();
    return out;
}

Release PackedRelease::files_only() const {
    // The values are matched to members by position, so they must follow the member order of
    // Release. The same holds for the Asset below, whose two empty braces are its chunks and
    // objects.
    Release out{platform, channel, version, title, notes, {}};
    out.files.reserve(files.size());
    for (const PackedAsset& file : files) out.files.push_back({file.path, file.hash, {}, {}, file.size});
    return out;
}

Release PackedRelease::unpack() const {
    Release out = files_only();
    // files_only keeps the order and number of files, so one index serves both lists.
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

std::string PackedRelease::write() const {
    Out count(nullptr);
    write_release(count, *this);
    std::string text;
    text.reserve(count.size());
    Out out(&text);
    write_release(out, *this);
    return text;
}

std::size_t HashBytesHasher::operator()(const HashBytes& hash) const {
    std::size_t out;
    // The leading bytes of a digest are already well spread, so they serve as the table hash.
    // HashBytes must be at least as long as size_t; memcpy makes the read independent of
    // alignment.
    std::memcpy(&out, hash.data(), sizeof out);
    return out;
}

} // namespace talvenor
