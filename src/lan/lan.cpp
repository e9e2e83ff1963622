/*
 * Turns the setting's text into a Mode by exact, case-sensitive match, without a default.
 */
#include "lan/lan.h"

namespace talvenor::lan {

std::optional<Mode> mode_from_text(std::string_view text) {
    if (text == "off") return Mode::off;
    if (text == "receive") return Mode::receive;
    if (text == "share") return Mode::share;
    return std::nullopt;
}

} // namespace talvenor::lan
