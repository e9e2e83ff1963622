#pragma once
// Small pieces shared by the strict JSON readers and the compact writers:
// positions for error messages, descriptions of unexpected values, and the
// minimal string escaping.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace talvenor::json {

// " at line L column C" for the byte at `offset` (0-based) of `text`.
std::string position(std::string_view text, std::size_t offset);

// Appends `value` as a JSON string: quotation mark, backslash and control
// characters escaped (short forms where JSON has them, else \u00xx in
// lowercase), everything else as its UTF-8 bytes.
void append_string(std::string& out, std::string_view value);

// An input iterator for nlohmann/json's SAX parser that records how far the
// parser has read, so that a reader's own errors can name line and column.
struct CountingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at;
    const char** reached;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        *reached = at;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// Descriptions of an unexpected JSON value, as used in "invalid type: ..."
// messages.
inline std::string found_string(std::string_view value) { return "string \"" + std::string(value) + "\""; }
inline std::string found_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
inline std::string found_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
inline std::string found_float(std::string_view text) { return "floating point `" + std::string(text) + "`"; }
inline std::string found_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

} // namespace talvenor::json
