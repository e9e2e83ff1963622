// Reading release catalogues, into either form the program holds one in:
// the `Release` of strings and the installer's `PackedRelease`, which takes
// each block's hash as its bytes straight from the text.

#include "base/record_reader.h"
#include "lib/catalogue/packed_release.h"
#include "lib/catalogue/release.h"

namespace talvenor {
namespace {

using record::Field;
using record::Form;
using record::Schema;
using record::Type;
using record::Unknown;

// The tables in the order of the catalogue's format, which is also the
// order of each record's array form.
constexpr Field CHUNK_FIELDS[] = {{"size", Type::u32}, {"hash", Type::text}};
constexpr Schema CHUNK = {"Chunk", CHUNK_FIELDS, Form::object_or_array, Unknown::ignored};
constexpr Field ASSET_FIELDS[] = {
    {"path", Type::text},
    {"hash", Type::text},
    {"chunks", Type::list, record::Presence::required, &CHUNK},
    {"objects", Type::list, record::Presence::required, &CHUNK},
    {"size", Type::u64},
    {"executable", Type::flag, record::Presence::extension},
};
constexpr Schema ASSET = {"Asset", ASSET_FIELDS, Form::object_or_array, Unknown::ignored};
constexpr Field RELEASE_FIELDS[] = {
    {"platform", Type::text}, {"channel", Type::text}, {"version", Type::text},
    {"title", Type::text},    {"notes", Type::text},   {"files", Type::list, record::Presence::required, &ASSET},
};
constexpr Schema RELEASE = {"Release", RELEASE_FIELDS, Form::object_or_array, Unknown::ignored};

constexpr std::size_t CHUNKS = 2;

class ChunkSink final : public record::Sink {
public:
    Chunk* chunk = nullptr;
    void number(std::size_t, std::uint64_t value) override { chunk->size = static_cast<std::uint32_t>(value); }
    void text(std::size_t, std::string&& value) override { chunk->hash = std::move(value); }
};

// A block of the packed form: a hash in a digest's form becomes its bytes,
// any other text is kept aside, as `PackedRelease::pack` does.
class BlockSink final : public record::Sink {
public:
    PackedBlock* block = nullptr;
    std::vector<std::string>* odd_hashes = nullptr;
    void number(std::size_t, std::uint64_t value) override { block->size = static_cast<std::uint32_t>(value); }
    void text(std::size_t, std::string&& value) override {
        if (auto bytes = hash_bytes(value)) {
            block->hash = *bytes;
            return;
        }
        odd_hashes->push_back(std::move(value));
        block->odd = static_cast<std::uint32_t>(odd_hashes->size());
    }
};

// The path, hash and size of a file, alike in both forms; `A` is Asset or
// PackedAsset.
template <class A>
class FileSink : public record::Sink {
public:
    A* asset = nullptr;
    void text(std::size_t field, std::string&& value) override {
        (field == 0 ? asset->path : asset->hash) = std::move(value);
    }
    void number(std::size_t, std::uint64_t value) override { asset->size = value; }
    void flag(std::size_t, bool value) override { asset->executable = value; }
};

class AssetSink final : public FileSink<Asset> {
public:
    Sink& record(std::size_t field) override {
        chunk_.chunk = &(field == CHUNKS ? asset->chunks : asset->objects).emplace_back();
        return chunk_;
    }

private:
    ChunkSink chunk_;
};

class PackedAssetSink final : public FileSink<PackedAsset> {
public:
    Sink& record(std::size_t field) override {
        if (field != CHUNKS) {
            chunk_.chunk = &asset->objects.emplace_back();
            return chunk_;
        }
        block_.block = &asset->chunks.emplace_back();
        block_.odd_hashes = &asset->odd_hashes;
        return block_;
    }
    // The lists grew by doubling; what they hold is kept for the whole
    // installation, their spare room need not be.
    void end() override {
        asset->chunks.shrink_to_fit();
        asset->objects.shrink_to_fit();
        asset->odd_hashes.shrink_to_fit();
    }

private:
    ChunkSink chunk_;
    BlockSink block_;
};

// `R` is Release or PackedRelease, `Files` the sink of its files.
template <class R, class Files>
class ReleaseSink final : public record::Sink {
public:
    explicit ReleaseSink(R& release) : release_(release) {}
    void text(std::size_t field, std::string&& value) override {
        std::string* fields[] = {&release_.platform, &release_.channel, &release_.version, &release_.title,
                                 &release_.notes};
        *fields[field] = std::move(value);
    }
    Sink& record(std::size_t) override {
        file_.asset = &release_.files.emplace_back();
        return file_;
    }
    void end() override { release_.files.shrink_to_fit(); }

private:
    R& release_;
    Files file_;
};

template <class R, class Files>
Result<R> read_release(std::string_view json, const record::Passed& passed) {
    R release;
    ReleaseSink<R, Files> sink(release);
    TRY(record::read(json, RELEASE, sink, record::Positions::named, passed));
    return release;
}

} // namespace

Result<Release> Release::read(std::string_view json) { return read_release<Release, AssetSink>(json, {}); }

Result<PackedRelease> PackedRelease::read(std::string_view json, const std::function<void(std::size_t)>& passed) {
    return read_release<PackedRelease, PackedAssetSink>(json, passed);
}

} // namespace talvenor
