// itch.io's reply: a body either fails or yields a version text that passes
// the version parser.

#include "fuzz.h"
#include "lib/catalogue/itch.h"
#include "lib/catalogue/version.h"

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto version = parse_itch_reply(fuzz::text(data, size));
    if (version) fuzz::require(number(*version).has_value(), "the reply's version is a version number");
    return 0;
}
