// The release catalogue reader and validator: whatever reads must write and
// read back as itself, byte for byte the second time, and validate the same.

#include "fuzz.h"
#include "lib/catalogue/release.h"

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto release = Release::read(fuzz::text(data, size));
    if (!release) return 0;

    std::string written = release->write();
    auto again = Release::read(written);
    fuzz::require(again.has_value(), "a written release reads");
    fuzz::require(*again == *release, "read(write(r)) == r");
    fuzz::require(again->write() == written, "writing is stable");

    auto valid = release->validate(release->platform, release->channel);
    auto valid_again = again->validate(release->platform, release->channel);
    fuzz::require(valid.has_value() == valid_again.has_value(), "validation sees only the content");
    if (!valid) fuzz::require(valid.error().text() == valid_again.error().text(), "the same message both times");
    (void)release->validate("linux", "stable");
    return 0;
}
