// The usage file: a record that loads saves and loads back as itself.

#include "fuzz.h"
#include "usage/usage.h"

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto dir = fuzz::scratch() / "usage";
    fuzz::clear(dir);
    fuzz::write(dir / "usage.json", fuzz::text(data, size));
    auto record = usage::load(dir / "usage.json");
    if (!record) return 0;

    fuzz::require(usage::save(dir / "again.json", *record).has_value(), "a loaded record saves");
    auto again = usage::load(dir / "again.json");
    fuzz::require(again && *again == *record, "load(save(r)) == r");
    return 0;
}
