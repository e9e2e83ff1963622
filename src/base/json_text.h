#pragma once
// The minimal JSON string escaping of the writers that build their text
// piece by piece, above all the release text, whose bytes are hashed.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace talvenor::json {

// Appends `value` as a JSON string: quotation mark, backslash and control
// characters escaped (short forms where JSON has them, else \u00xx in
// lowercase), everything else as its UTF-8 bytes.
void append_string(std::string& out, std::string_view value);

// A value of a small record: a text, or a list of texts.
using TextValue = std::variant<std::string_view, std::span<const std::string>>;

// A record of text fields written compact, its keys in the order given:
// the writer of the small records the launcher keeps for itself.
std::string text_record(std::initializer_list<std::pair<std::string_view, TextValue>> fields);

} // namespace talvenor::json
