/*
 * Decides whether a release may be installed, and writes the string form as text. The checks are
 * templates over both forms of a release, which differ only in how the length of a block's hash is
 * found, so both report the same first error. Channel, platform and version come first, then each
 * file's path, its clashes with earlier files and its blocks, and last the presence of the game
 * itself.
 */
#include "lib/catalogue/release.h"

#include <unicode/ucasemap.h>

#include <memory>
#include <unordered_set>

#include "base/hex.h"
#include "lib/catalogue/packed_release.h"
#include "lib/catalogue/release_text.h"
#include "lib/catalogue/version.h"
#include "lib/channel/paths.h"

namespace talvenor {
namespace {

// Full Unicode lowercase mapping with the root locale, so the result does not
// depend on the player's language settings.
class Lowercase {
public:
    Lowercase() {
        UErrorCode status = U_ZERO_ERROR;
        map_.reset(ucasemap_open("", 0, &status));
    }
    std::string operator()(std::string_view text) const {
        // A few characters grow in lower case: "İ" takes two bytes and its lowercase form three.
        // The spare room lets most texts pass on the first attempt.
        std::string out(text.size() + 16, '\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            int32_t length = ucasemap_utf8ToLower(map_.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                                  static_cast<int32_t>(text.size()), &status);
            // ICU reports the length it needs, so the second attempt has a buffer of that size.
            // Filling it exactly leaves no room for a terminator, which ICU reports as a warning
            // and not as a failure.
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                out.assign(static_cast<std::size_t>(length), '\0');
                continue;
            }
            out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
            if (U_FAILURE(status)) out = text; // only for text that is not UTF-8; then compare it as it is
            return out;
        }
        return std::string(text);
    }

private:
    struct Close {
        void operator()(UCaseMap* map) const { ucasemap_close(map); }
    };
    std::unique_ptr<UCaseMap, Close> map_;
};

bool valid_path(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // An empty piece covers the empty path, "/a", "a/" and "a//b" alike, so absolute paths are
        // refused here too.
        if (piece.empty() || piece == "." || piece == "..") return false;
        // Windows drops trailing spaces and dots, so "data." and "data" would name the same file
        // there.
        if (piece.back() == ' ' || piece.back() == '.') return false;
        // The length is given because the set itself contains a zero byte, where a plain literal
        // would end. On Windows a backslash separates folders and a colon marks a drive or a
        // stream.
        if (piece.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// A hash text that must decode to 32 bytes; other lengths get `wrong_length`.
Result<void> check_hash(std::string_view hash, const char* wrong_length) {
    auto bytes = TRY(hex_decode(hash));
    if (bytes.size() != 32) return Error(wrong_length);
    return {};
}

// The length of a block's hash text in either form of a release.
std::size_t hash_length(const Asset&, const Chunk& block) { return block.hash.size(); }
std::size_t hash_length(const PackedAsset& file, const PackedBlock& block) {
    // A packed hash always counts as 64 digits, an odd one as its text's own length, so the length
    // test gives the same answer as on the string form.
    return block.odd ? file.odd_hashes[block.odd - 1].size() : 2 * block.hash.size();
}

// `A` is Asset or PackedAsset.
template <class A>
Result<void> check_file(const A& file) {
    // Runs on across the objects, which must hold the file's blocks in order and without gaps.
    // Objects of 10 and 6 bytes fit blocks of 4, 6 and 6: the first goes 10, 6, 0, the second 6,
    // 0, and the cursor ends at 3. With blocks of 4 and 8, the 8 exceeds the 6 left and the block
    // would be split between objects.
    std::size_t cursor = 0;
    for (const Chunk& object : file.objects) {
        if (object.size < 1 || object.size > MAX_OBJECT_SIZE) return Error("Некорректный объект");
        TRY(check_hash(object.hash, "Некорректный объект"));
        std::uint64_t remaining = object.size;
        while (remaining > 0) {
            if (cursor >= file.chunks.size()) return Error("Не хватает блоков");
            if (file.chunks[cursor].size > remaining) return Error("Разрыв блока");
            remaining -= file.chunks[cursor].size;
            ++cursor;
        }
    }
    // Blocks left over belong to no object and could not be downloaded. A file of size 0 with
    // neither objects nor blocks passes.
    if (cursor < file.chunks.size()) return Error("Не все блоки доступны");
    TRY(check_hash(file.hash, "Некорректный список блоков"));
    std::uint64_t total = 0;
    for (const auto& block : file.chunks) {
        // A block of size 0 gets through the walk above without using up any of its object, and is
        // refused here.
        if (block.size < 1 || block.size > MAX_BLOCK_SIZE || hash_length(file, block) != 64)
            return Error("Некорректный список блоков");
        total += block.size;
    }
    if (total != file.size) return Error("Некорректный список блоков");
    return {};
}

// `R` is Release or PackedRelease.
template <class R>
Result<void> validate_release(const R& release, std::string_view want_platform, std::string_view want_channel) {
    // The fixed names are tested as well, because a caller could ask for some other channel and
    // get a release that agrees with it.
    if (release.platform != want_platform || release.channel != want_channel ||
        (release.channel != "beta" && release.channel != "stable"))
        return Error("Не тот канал или платформа");
    TRY(number(release.version));

    // Paths are compared in lower case, since "Data/a" and "data/A" are one file on a file system
    // that ignores case.
    Lowercase lowercase;
    std::unordered_set<std::string> seen;
    // Every folder some file lies in: a file of the same name could not be
    // made beside it, whichever of the two comes first.
    std::unordered_set<std::string> folders;
    seen.reserve(release.files.size());
    for (const auto& file : release.files) {
        if (!valid_path(file.path)) return Error("Недопустимый путь");
        std::string lower = lowercase(file.path);
        // Catches a repeated path, and a file "data" that follows "data/a". The opposite order,
        // "data" first, is caught below when the folders of "data/a" are looked up in `seen`.
        if (folders.contains(lower) || !seen.insert(lower).second) return Error("Недопустимый путь");
        // Visits each parent folder: "a/b/c" gives "a" and then "a/b".
        for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
            std::string folder = lower.substr(0, slash);
            if (seen.contains(folder)) return Error("Недопустимый путь");
            folders.insert(std::move(folder));
        }
        TRY(check_file(file));
    }

    // The game's path must agree exactly, capitals included, and an empty file in its place does
    // not count. A platform for which `binary` gives nothing ends in the same error.
    auto game = binary(want_platform);
    if (game)
        for (const auto& file : release.files)
            if (file.path == *game && file.size != 0) return {};
    return Error("В выпуске нет игры");
}

} // namespace

std::string Release::write() const {
    std::string text;
    release_text::Out out(&text);
    // The block writer is a parameter, so `PackedRelease::write` can use the same layout with its
    // own way of writing hashes.
    release_text::write(out, *this,
                        [](release_text::Out& o, const Asset& file) { release_text::chunks(o, file.chunks); });
    return text;
}

Result<void> Release::validate(std::string_view want_platform, std::string_view want_channel) const {
    return validate_release(*this, want_platform, want_channel);
}

Result<void> PackedRelease::validate(std::string_view want_platform, std::string_view want_channel) const {
    return validate_release(*this, want_platform, want_channel);
}

} // namespace talvenor
