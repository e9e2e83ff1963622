/*
 * Turns the body of one posted message into an Event or an error naming the first problem found.
 * The size is checked before parsing, then a table of fields drives the copying from JSON into the
 * Event, and last come the checks on the values themselves. Keys outside the table are ignored.
 */
#include "collect/event.h"

#include <algorithm>
#include <array>
#include <variant>

#include <nlohmann/json.hpp>

namespace talvenor::collect {

namespace {

using nlohmann::json;

// The kinds the launcher records.
constexpr std::array<std::string_view, 8> KINDS = {
    "launcher", "play", "play_error", "rollback", "install", "update", "repair", "install_error",
};

// The kind of member pointer also decides which JSON type is accepted.
struct Field {
    const char* name;
    std::variant<std::string Event::*, std::uint64_t Event::*> member;
    bool required = true;
};

// Fields are read in this order, so it decides which of several errors is told.
const Field FIELDS[] = {
    {"client", &Event::client},   {"id", &Event::id},         {"at", &Event::at},
    {"kind", &Event::kind},       {"os", &Event::os},         {"version", &Event::version},
    {"elapsed", &Event::elapsed}, {"amount", &Event::amount}, {"label", &Event::label, false},
};

Result<void> take(const json& object, const Field& field, Event& event) {
    auto it = object.find(field.name);
    if (it == object.end()) {
        if (field.required) return Error(std::string("missing \"") + field.name + "\"");
        return {};
    }
    if (auto* text = std::get_if<std::string Event::*>(&field.member)) {
        if (!it->is_string()) return Error(std::string("\"") + field.name + "\" is not a string");
        event.*(*text) = it->get<std::string>();
        return {};
    }
    // Negative numbers and fractions fail here, even 5.0, because nlohmann parses only
    // non-negative integers as unsigned.
    if (!it->is_number_unsigned()) return Error(std::string("\"") + field.name + "\" is not an unsigned integer");
    std::uint64_t value = it->get<std::uint64_t>();
    if (value > INTEGER_MAX) return Error(std::string("\"") + field.name + "\" is too large");
    event.*std::get<std::uint64_t Event::*>(field.member) = value;
    return {};
}

} // namespace

// Uppercase digits are refused, so one code has a single spelling.
bool is_code(std::string_view text) {
    return text.size() == 32 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<Event> read_message(std::string_view body) {
    if (body.size() > BODY_MAX) return Error("body over 4096 bytes");
    // With exceptions turned off, bad input gives a discarded value instead of a throw.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded()) return Error("not JSON");
    if (!value.is_object()) return Error("not a JSON object");
    Event event;
    // TRY returns the first error, so the checks below see every required field filled.
    for (const Field& field : FIELDS) TRY(take(value, field, event));
    if (!is_code(event.client)) return Error("\"client\" is not 32 lowercase hexadecimal digits");
    if (!is_code(event.id)) return Error("\"id\" is not 32 lowercase hexadecimal digits");
    if (std::ranges::find(KINDS, event.kind) == KINDS.end()) return Error("unknown \"kind\"");
    if (event.os != "linux") return Error("\"os\" is not \"linux\"");
    if (event.elapsed > ELAPSED_MAX) return Error("\"elapsed\" over 86400");
    return event;
}

} // namespace talvenor::collect
