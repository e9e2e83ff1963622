#include "lib/catalogue/release_text.h"

#include "base/json_text.h"

namespace talvenor::release_text {
namespace {

std::size_t decimal_length(std::uint64_t value) {
    std::size_t length = 1;
    while (value >= 10) {
        value /= 10;
        ++length;
    }
    return length;
}

} // namespace

void Out::raw(std::string_view piece) {
    size_ += piece.size();
    if (text_) *text_ += piece;
}

void Out::number(std::uint64_t value) {
    size_ += decimal_length(value);
    if (text_) *text_ += std::to_string(value);
}

void Out::quoted(std::string_view value) {
    if (text_) {
        const std::size_t before = text_->size();
        json::append_string(*text_, value);
        size_ += text_->size() - before;
        return;
    }
    // Counting escapes by writing them: the texts that come here while
    // counting are few (names, paths, file and object hashes).
    std::string piece;
    json::append_string(piece, value);
    size_ += piece.size();
}

} // namespace talvenor::release_text
