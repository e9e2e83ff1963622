// The channel state file: parse and to_json round trip, and a loaded state
// names only directories that stay inside the channel directory.

#include "fuzz.h"
#include "lib/channel/state.h"

using namespace talvenor;

namespace {

bool stays_inside(const std::optional<std::string>& name) {
    if (!name) return true;
    return !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos &&
           name->find('\0') == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto parsed = State::parse(input);
    if (parsed) {
        auto again = State::parse(parsed->to_json());
        fuzz::require(again && *again == *parsed, "parse(to_json(s)) == s");
    }

    static const auto channel = fuzz::scratch() / "stable";
    fuzz::clear(channel);
    fuzz::write(channel / "state.json", input);
    auto loaded = State::load(channel);
    if (loaded) {
        fuzz::require(parsed && *parsed == *loaded, "load accepts only what parse accepts");
        fuzz::require(stays_inside(loaded->current) && stays_inside(loaded->previous),
                      "a loaded state names directories inside the channel directory");
    }
    return 0;
}
