// The version parser: a text either fails or names four numbers that read
// back the same when written out; comparisons of two texts are antisymmetric.

#include <string>

#include "fuzz.h"
#include "lib/catalogue/version.h"

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    if (auto parsed = number(input)) {
        std::string back;
        for (auto part : parsed->parts) back += (back.empty() ? "" : ".") + std::to_string(part);
        if (back.size() <= 32) {
            auto again = number(back);
            fuzz::require(again && *again == *parsed, "a number written out reads back as itself");
        }
    }

    std::size_t cut = input.find('\n');
    if (cut == std::string_view::npos) return 0;
    std::string_view a = input.substr(0, cut), b = input.substr(cut + 1);
    auto ab = compare_versions(a, b);
    auto ba = compare_versions(b, a);
    fuzz::require(ab.has_value() == ba.has_value(), "a comparison fails both ways or neither");
    if (ab) fuzz::require(*ab == 0 <=> *ba, "a comparison is antisymmetric");
    return 0;
}
