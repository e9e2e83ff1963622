// talvenor-demo-manifest --key FILE --version VERSION --archive ZIP:
// prints the signed launcher manifest that offers ZIP as the Linux launcher
// of VERSION, signed with the release key in FILE. The demo's server offers
// the launcher it runs, so the launcher's own check has a real answer.

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/files.h"
#include "lib/verify.h"
#include "lib/version.h"
#include "publish_lib/keys.h"

namespace {

using namespace talvenor;

int fail(const std::string& message) {
    std::fprintf(stderr, "talvenor-demo-manifest: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string key_path, version, archive_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        if (name == "--key") key_path = argv[i + 1];
        else if (name == "--version") version = argv[i + 1];
        else if (name == "--archive") archive_path = argv[i + 1];
        else return fail("unknown option " + std::string(name));
    }
    if (key_path.empty() || version.empty() || archive_path.empty() || argc % 2 == 0) {
        std::fputs("usage: talvenor-demo-manifest --key FILE --version VERSION --archive ZIP\n", stderr);
        return 2;
    }
    if (auto parsed = number(version); !parsed) return fail(parsed.error().text());
    auto key = publish::SecretKey::load(key_path);
    if (!key) return fail(key.error().text());
    auto archive = read_file(archive_path);
    if (!archive) return fail(archive_path + ": " + archive.error().text());

    // The manifest's keys in their declared order, written compact.
    nlohmann::ordered_json manifest;
    manifest["kind"] = "talvenor-launcher-v1";
    manifest["version"] = version;
    manifest["archives"] = {{"linux", digest(*archive)}};
    std::string text = manifest.dump();
    auto signature = key->sign(text);
    std::fwrite(signature.data(), 1, signature.size(), stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : fail("cannot write the manifest");
}
