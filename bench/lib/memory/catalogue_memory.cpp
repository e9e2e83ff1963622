// Peak memory of reading the newest release for an installation, on a
// signed catalogue at the 16 MiB limit served by nginx on 127.0.0.1: the
// release of strings packed afterwards (as "apply" did it) against the
// packed form read straight from the text, with a process that reads no
// catalogue as the floor. Each is measured in a fresh process of its own,
// since a process's peak never goes down.
//
// Run without arguments; it builds the catalogue, serves it and prints the
// table.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// __GLIBC__ is defined once a header of the C library is in, as <cstdio> is.
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/hex.h"
#include "base/sha256.h"
#include "base/spawn.h"
#include "lib/catalogue/feed.h"
#include "lib/catalogue/packed_release.h"
#include "lib/catalogue/release.h"
#include "support/fixtures.h"
#include "support/nginx.h"
#include "support/signing.h"

namespace talvenor {

namespace fs = std::filesystem;

// Set in the environment of the process that takes one measurement.
constexpr const char* MODE = "CATALOGUE_MEMORY_MODE";

namespace {

constexpr double MIB = 1 << 20;

// A catalogue of the kind the publisher makes for a large game: blocks of
// 96 to 192 KiB as the chunker cuts them, objects of up to 16 MiB, files of
// 16 to 1024 MiB, filled until the next file would pass the limit and then
// padded with whitespace to exactly MAX_CATALOGUE_SIZE with its signature.
struct Catalogue {
    std::string json;
    std::size_t files = 0, blocks = 0;
    std::uint64_t game = 0;
};

Catalogue make_catalogue() {
    Catalogue out;
    Release r{"linux", "stable", "1.0.0", "Большое обновление", "Заметки", {}};
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    auto next = [&x] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    std::size_t written = r.write().size();
    const std::size_t limit = MAX_CATALOGUE_SIZE - ED25519_SIGNATURE_SIZE;
    for (std::size_t f = 0;; ++f) {
        Asset a;
        a.path = f == 0 ? "talvenor.x86_64" : "data/pack" + std::to_string(f) + ".bin";
        a.hash = digest(a.path);
        std::uint64_t target = (16 + next() % 1009) * (1 << 20);
        std::uint32_t object = 0;
        for (std::size_t b = 0; a.size < target; ++b) {
            std::uint32_t size = 98304 + static_cast<std::uint32_t>(next() % 98305);
            a.chunks.push_back({size, digest(a.path + "/" + std::to_string(b))});
            a.size += size;
            if (object + size > 16 * (1 << 20)) {
                a.objects.push_back({object, digest(a.path + "/o" + std::to_string(b))});
                object = 0;
            }
            object += size;
        }
        a.objects.push_back({object, digest(a.path + "/last")});
        Release one{"", "", "", "", "", {a}};
        std::size_t grows = one.write().size() - Release{}.write().size() + (r.files.empty() ? 0 : 1);
        if (written + grows > limit) break;
        written += grows;
        out.files += 1;
        out.blocks += a.chunks.size();
        out.game += a.size;
        r.files.push_back(std::move(a));
    }
    out.json = r.write();
    out.json.resize(limit, ' ');
    return out;
}

std::string status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return line.substr(line.find_first_not_of(" \t", std::string(name).size()));
    return "?";
}

void give_back_freed_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// One measurement: the release read for an installation and held, as the
// installer holds it, with the peak and the held figures in KiB written to
// `out`.
void measure(const std::string& mode, const std::string& url, const std::string& key, const fs::path& out) {
    auto feed = Feed::create(url, key);
    if (!feed) throw std::runtime_error(feed.error().text());
    std::optional<PackedRelease> held;
    if (mode == "release") {
        // "apply" before: the release of strings, validated again by the
        // installer, then packed.
        auto release = feed->latest("linux", "stable");
        if (!release) throw std::runtime_error(release.error().text());
        if (auto valid = release->validate("linux", "stable"); !valid) throw std::runtime_error(valid.error().text());
        held = PackedRelease::pack(std::move(*release));
    } else if (mode == "packed") {
        auto packed = feed->latest_packed("linux", "stable");
        if (!packed) throw std::runtime_error(packed.error().text());
        if (auto valid = packed->validate("linux", "stable"); !valid) throw std::runtime_error(valid.error().text());
        held = std::move(*packed);
    }
    give_back_freed_memory();
    test::write_file(out, status_field("VmHWM:") + " " + status_field("VmRSS:") + "\n");
}

struct Figures {
    double peak = 0, held = 0;
};

// Runs one measurement in a fresh process: this program again, told what
// to do by its environment.
Figures run_child(const std::string& mode, const std::string& url, const std::string& key, const fs::path& dir) {
    fs::path out = dir / (mode + ".figures");
    Command command{fs::read_symlink("/proc/self/exe"),
                    dir,
                    {{MODE, mode},
                     {"CATALOGUE_MEMORY_URL", url},
                     {"CATALOGUE_MEMORY_KEY", key},
                     {"CATALOGUE_MEMORY_OUT", out.string()}}};
    auto child = spawn(command);
    if (!child) throw std::runtime_error(child.error().text());
    auto status = child->wait();
    double peak_kib = 0, held_kib = 0;
    if (!status || !status->succeeded() ||
        std::sscanf(test::read_file(out).c_str(), "%lf kB %lf kB", &peak_kib, &held_kib) != 2)
        throw std::runtime_error("the " + mode + " measurement failed");
    return {peak_kib / 1024, held_kib / 1024};
}

int compare() {
    Catalogue catalogue = make_catalogue();
    test::Signer signer(test::Seed{7});
    std::string document = signer.sign(catalogue.json);

    test::TempDir www;
    test::write_file(www / "stable-linux.signed", document);
    std::string().swap(document);
    std::string().swap(catalogue.json);
    test::Nginx nginx(www.path());
    std::string key = signer.key_hex();

    std::printf("catalogue: %.2f MiB signed, %zu files, %zu blocks, %.1f GiB of game\n",
                static_cast<double>(MAX_CATALOGUE_SIZE) / MIB, catalogue.files, catalogue.blocks,
                static_cast<double>(catalogue.game) / (MIB * 1024));
    test::TempDir scratch;
    Figures floor = run_child("none", nginx.url(), key, scratch.path());
    Figures before = run_child("release", nginx.url(), key, scratch.path());
    Figures after = run_child("packed", nginx.url(), key, scratch.path());
    std::printf("%-44s %12s %12s\n", "Feed, then the release held", "peak RSS", "held RSS");
    std::printf("%-44s %8.1f MiB %8.1f MiB\n", "no catalogue read (floor)", floor.peak, floor.held);
    std::printf("%-44s %8.1f MiB %8.1f MiB\n", "latest, validate, pack (before)", before.peak, before.held);
    std::printf("%-44s %8.1f MiB %8.1f MiB\n", "latest_packed, validate (after)", after.peak, after.held);
    std::printf("after / before: peak %.2f, held %.2f; above the floor: peak %.2f, held %.2f\n",
                after.peak / before.peak, after.held / before.held,
                (after.peak - floor.peak) / (before.peak - floor.peak),
                (after.held - floor.held) / (before.held - floor.held));
    return 0;
}

} // namespace
} // namespace talvenor

int main() {
    using namespace talvenor;
    try {
        if (const char* mode = std::getenv(MODE)) {
            measure(mode, std::getenv("CATALOGUE_MEMORY_URL"), std::getenv("CATALOGUE_MEMORY_KEY"),
                    std::getenv("CATALOGUE_MEMORY_OUT"));
            return 0;
        }
        return compare();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
