#pragma once
// The compact text of a release, written from either form the program holds
// one in: the parsed `Release` and the installer's `PackedRelease`. There is
// one writer so that the two cannot differ by a byte: a version's record
// file and the digest that recognises an unfinished installation are made
// from this text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/catalogue/release.h"

namespace talvenor::release_text {

// Appends to a string, or with none only counts, so that a caller can size
// the string exactly in a first pass.
class Out {
public:
    explicit Out(std::string* text) : text_(text) {}
    std::size_t size() const { return size_; }
    void raw(std::string_view piece);
    void number(std::uint64_t value);
    void quoted(std::string_view value);

private:
    std::string* text_;
    std::size_t size_ = 0;
};

// A list of blocks or objects: each entry's `size`, then its hash as
// `hash(out, entry)` writes it.
template <class List, class Hash>
void sized(Out& out, const List& list, Hash&& hash) {
    out.raw("[");
    for (std::size_t i = 0; i < list.size(); ++i) {
        out.raw(i ? ",{\"size\":" : "{\"size\":");
        out.number(list[i].size);
        out.raw(",\"hash\":");
        hash(out, list[i]);
        out.raw("}");
    }
    out.raw("]");
}

// A list of blocks or objects as the catalogue gives them.
inline void chunks(Out& out, const std::vector<Chunk>& list) {
    sized(out, list, [](Out& o, const Chunk& chunk) { o.quoted(chunk.hash); });
}

// `R` is a release with the fields of `Release` and files with the fields of
// `Asset`, except that `blocks(out, file)` writes each file's block list.
template <class R, class Blocks>
void write(Out& out, const R& release, Blocks&& blocks) {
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
        const auto& file = release.files[i];
        out.raw(i ? ",{\"path\":" : "{\"path\":");
        out.quoted(file.path);
        out.raw(",\"hash\":");
        out.quoted(file.hash);
        out.raw(",\"chunks\":");
        blocks(out, file);
        out.raw(",\"objects\":");
        chunks(out, file.objects);
        out.raw(",\"size\":");
        out.number(file.size);
        if (file.executable) out.raw(",\"executable\":true");
        out.raw("}");
    }
    out.raw("]}");
}

} // namespace talvenor::release_text
