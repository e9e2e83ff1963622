#pragma once
// The minimal JSON string escaping of the writers that build their text
// piece by piece, above all the release text, whose bytes are hashed.

#include <string>
#include <string_view>

namespace talvenor::json {

// Appends `value` as a JSON string: quotation mark, backslash and control
// characters escaped (short forms where JSON has them, else \u00xx in
// lowercase), everything else as its UTF-8 bytes.
void append_string(std::string& out, std::string_view value);

} // namespace talvenor::json
