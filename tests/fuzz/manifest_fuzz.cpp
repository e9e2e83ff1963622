// The launcher manifest: the reader alone, the signature check on the raw
// bytes, and the same bytes signed under the fuzzing key so that the rules
// behind the signature are reached.

#include "base/hex.h"
#include "fuzz.h"
#include "lib/catalogue/version.h"
#include "self_update/manifest.h"

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto parsed = self_update::parse_manifest(input);
    (void)self_update::verified(fuzz::key(), input);

    auto manifest = self_update::verified(fuzz::key(), fuzz::sign(input));
    if (manifest) {
        fuzz::require(parsed.has_value(), "a verified manifest parses");
        fuzz::require(parsed->version == manifest->version && parsed->archives == manifest->archives,
                      "verification reads what the reader reads");
        fuzz::require(number(manifest->version).has_value(), "a verified manifest has a version number");
        auto hash = hex_decode(manifest->archives.at("linux"));
        fuzz::require(hash && hash->size() == 32, "a verified manifest has a SHA-256 for linux");
    }
    return 0;
}
