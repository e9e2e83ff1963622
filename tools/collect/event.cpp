/*
 * Reads untrusted text into an Event in stages, and the first failure decides the error. The
 * length is checked before any parsing, usage::read_message takes the JSON apart, and the
 * remaining checks add the collector's own limits. is_code also serves callers that hold a bare
 * client code, such as the forget command.
 */
#include "collect/event.h"

#include <algorithm>
#include <array>
#include <utility>

#include "usage/usage.h"

namespace talvenor::collect {

namespace {

// The kinds the launcher records.
constexpr std::array<std::string_view, 8> KINDS = {
    "launcher", "play", "play_error", "rollback", "install", "update", "repair", "install_error",
};

} // namespace

bool is_code(std::string_view text) {
    return text.size() == 32 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<Event> read_message(std::string_view body) {
    if (body.size() > BODY_MAX) return Error("body over 4096 bytes");
    usage::Message m = TRY(usage::read_message(body));
    Event event{m.client, m.id, m.at, m.kind, m.os, m.version, m.elapsed, m.amount, m.label};
    // Runs before the ELAPSED_MAX check, so an elapsed of 0x8000000000000000 is told as too large,
    // while 90000 passes here and fails below.
    for (auto [name, value] : {std::pair{"at", event.at}, {"elapsed", event.elapsed}, {"amount", event.amount}})
        if (value > INTEGER_MAX) return Error(std::string("\"") + name + "\" is too large");
    if (!is_code(event.client)) return Error("\"client\" is not 32 lowercase hexadecimal digits");
    if (!is_code(event.id)) return Error("\"id\" is not 32 lowercase hexadecimal digits");
    if (std::ranges::find(KINDS, event.kind) == KINDS.end()) return Error("unknown \"kind\"");
    if (event.os != "linux") return Error("\"os\" is not \"linux\"");
    if (event.elapsed > ELAPSED_MAX) return Error("\"elapsed\" over 86400");
    return event;
}

} // namespace talvenor::collect
