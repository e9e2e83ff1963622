// The staged launcher file read back from disk. An input whose first byte is
// odd is the file itself. Otherwise it is a two-byte big-endian length, a
// manifest of that length and an archive: the target signs the manifest,
// puts the archive's SHA-256 where the manifest says "@HASH@", and writes the
// file as the launcher does, so that a staged archive is reached and unpacked.

#include "base/sha256.h"
#include "fuzz.h"
#include "self_update/archive.h"
#include "self_update/stage.h"

using namespace talvenor;

namespace {

std::string be32(std::size_t n) {
    std::string out(4, '\0');
    for (int i = 3; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
    return out;
}

std::string bundle_of(std::string_view input) {
    if (input.empty() || (input[0] & 1)) return std::string(input.substr(input.empty() ? 0 : 1));
    input.remove_prefix(1);
    if (input.size() < 2) return std::string(input);
    std::size_t length = (static_cast<unsigned char>(input[0]) << 8) | static_cast<unsigned char>(input[1]);
    input.remove_prefix(2);
    length = std::min(length, input.size());
    std::string manifest(input.substr(0, length));
    std::string_view archive = input.substr(length);
    if (auto at = manifest.find("@HASH@"); at != std::string::npos) manifest.replace(at, 6, digest(archive));
    std::string signed_bytes = fuzz::sign(manifest);
    return be32(signed_bytes.size()) + signed_bytes + std::string(archive);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto updates = fuzz::scratch() / "launcher";
    static const auto unpacked = fuzz::scratch() / "unpacked";
    fuzz::clear(updates);
    fuzz::write(updates / self_update::BUNDLE, bundle_of(fuzz::text(data, size)));

    auto staged = self_update::cached(updates, fuzz::key());
    fuzz::require(fuzz::listing(updates) == std::string(self_update::BUNDLE) + "\n",
                  "reading the staged file writes nothing");
    if (!staged) return 0;
    fuzz::require(digest(staged->archive) == staged->manifest.archives.at("linux"),
                  "a staged archive matches its manifest");
    fuzz::clear(unpacked);
    (void)self_update::unpack(staged->archive, unpacked);
    return 0;
}
