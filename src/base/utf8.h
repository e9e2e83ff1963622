#pragma once
// The one UTF-8 check of the launcher and its tools.

#include <string_view>

namespace talvenor {

// A strict check: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

} // namespace talvenor
