#pragma once
// The setting "Локальная сеть": whether this launcher takes blocks from
// the others on the local network, and whether it gives its own.

#include <optional>
#include <string_view>

namespace talvenor::lan {

enum class Mode {
    off,     // "Выключено": neither announces, serves nor asks
    receive, // "Только получать"
    share,   // "Получать и раздавать"
};

// "off", "receive", "share"; nothing for any other text.
std::optional<Mode> mode_from_text(std::string_view text);

inline bool receives(Mode mode) { return mode != Mode::off; }

} // namespace talvenor::lan
