/*
 * Verifies a release server directory against the catalogues in it and collects what is wrong
 * instead of stopping at the first fault. check_server finds the catalogues, opens each with the
 * public key and keeps those that parse and validate. Only then does a Checker read the objects
 * those releases name, comparing bytes with object, block and file hashes. Both write into one
 * CheckReport. Finally the objects directory is compared with the names gathered on the way, which
 * yields the unreferenced entries.
 */
#include "publish_lib/check.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/sha256.h"
#include "lib/catalogue/release.h"
#include "publish_lib/layout.h"

namespace talvenor::publish {

namespace fs = std::filesystem;

namespace {

// Only A to F change, as hexadecimal digits need no more: "AB3F" becomes "ab3f". Two spellings of
// one hash thus count as one object.
std::string lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct Catalogue {
    fs::path path;
    std::string channel;
    std::string platform;
};

Result<std::vector<Catalogue>> find_catalogues(const fs::path& server_dir) {
    std::vector<Catalogue> found;
    std::error_code ec;
    for (fs::directory_iterator it(server_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // A leading dot marks a temporary file of a save still under way, not a catalogue.
        if (name.starts_with(".") || !name.ends_with(".signed") || !it->is_regular_file(ec)) continue;
        std::string stem = name.substr(0, name.size() - std::string_view(".signed").size());
        // The first dash divides the name: "stable-linux" has it at index 6, giving channel
        // "stable" and platform "linux". Later dashes would stay in the platform.
        auto dash = stem.find('-');
        if (dash == std::string::npos) continue;
        found.push_back({it->path(), stem.substr(0, dash), stem.substr(dash + 1)});
    }
    if (ec) return Error("cannot read " + server_dir.string() + ": " + ec.message());
    // A directory without catalogues is an error, so a mistyped path cannot pass as a server with
    // no problems.
    if (found.empty()) return Error("no catalogue ({channel}-{platform}.signed) in " + server_dir.string());
    // Directory order is unspecified. Sorting fixes which catalogue comes first, and so under
    // which name a shared object's problem is reported.
    std::sort(found.begin(), found.end(), [](const Catalogue& a, const Catalogue& b) { return a.path < b.path; });
    return found;
}

class Checker {
public:
    Checker(const fs::path& server_dir, CheckReport& report,
            const std::function<void(std::uint64_t, std::uint64_t)>& progress, std::uint64_t total)
        : server_dir_(server_dir), report_(report), progress_(progress), total_(total) {}

    // Catalogues of two channels usually list the same files, which then
    // name the same objects: each file and each object is checked, counted
    // and reported once, under the first catalogue that lists it.
    void file(const std::string& where, const Asset& asset) {
        ++report_.files;
        if (!files_seen_.insert(file_key(asset)).second) return;
        Sha256 whole;
        std::size_t cursor = 0;
        // Cleared by any fault in an object or block, even one whose message is held back because
        // an earlier file reported it. The file hash is then not compared, as it would only repeat
        // known damage.
        bool complete = true;
        for (const auto& object : asset.objects) {
            bool first = objects_seen_.insert(lowercase(object.hash)).second;
            auto problem_once = [&](std::string text) {
                if (first) problem(std::move(text));
            };
            std::string at = where + ": object " + object.hash;
            // An object seen before is read again, because this file's own hash has to run over
            // its bytes.
            auto bytes = read_file(object_path(server_dir_, object.hash));
            if (first) ++report_.objects;
            if (!bytes) {
                problem_once(at + ": " + bytes.error().text());
                complete = false;
                continue;
            }
            if (first) {
                report_.bytes += bytes->size();
                if (progress_) progress_(report_.bytes, total_);
            }
            if (bytes->size() != object.size) {
                problem_once(at + ": " + std::to_string(bytes->size()) + " bytes, the catalogue says " +
                             std::to_string(object.size));
                complete = false;
                continue;
            }
            // Unlike a wrong size, a wrong hash does not skip the object: the block loop below
            // goes on to show which blocks are damaged.
            if (digest(*bytes) != lowercase(object.hash)) {
                problem_once(at + ": its bytes do not match its name");
                complete = false;
            }
            // Validation has already matched block sizes to object sizes.
            std::string_view rest = *bytes;
            while (!rest.empty() && cursor < asset.chunks.size()) {
                const Chunk& block = asset.chunks[cursor];
                // An object of 7 bytes with blocks of 4 and 3 gives pieces of 4 and 3 and leaves
                // nothing. substr stops at the object's end, so a block size that is too large
                // shortens the piece.
                std::string_view piece = rest.substr(0, block.size);
                if (digest(piece) != block.hash) {
                    problem_once(at + ": block " + std::to_string(cursor) + " does not match its hash");
                    complete = false;
                }
                whole.update(piece);
                rest.remove_prefix(piece.size());
                ++cursor;
            }
        }
        if (complete && whole.finish() != asset.hash) problem(where + ": the file's bytes do not match its hash");
    }

    void problem(std::string text) { report_.problems.push_back(std::move(text)); }

private:
    // A file's identity apart from its path: its hash, size, blocks and objects.
    static std::string file_key(const Asset& asset) {
        Sha256 key;
        auto add = [&](std::string_view text) {
            key.update(text);
            // The bar keeps neighbouring fields apart: without it, size 12 before a hash starting
            // with 3 and size 1 before one starting with 23 would both begin "123".
            key.update("|");
        };
        add(asset.hash);
        add(std::to_string(asset.size));
        for (const auto* list : {&asset.chunks, &asset.objects})
            for (const Chunk& chunk : *list) {
                add(chunk.hash);
                add(std::to_string(chunk.size));
            }
        return key.finish();
    }

    std::set<std::string> files_seen_;
    std::set<std::string> objects_seen_;
    // The references belong to the caller, so the directory, report and progress function must
    // outlive the checker.
    const fs::path& server_dir_;
    CheckReport& report_;
    const std::function<void(std::uint64_t, std::uint64_t)>& progress_;
    std::uint64_t total_;
};

} // namespace

// An Error is returned only when the catalogues cannot be listed or there are none. A catalogue
// that fails a step becomes a problem in the report, and the others are still checked.
Result<CheckReport> check_server(const fs::path& server_dir, const PublicKey& key,
                                 const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    CheckReport report;
    auto catalogues = TRY(find_catalogues(server_dir));
    std::vector<std::pair<std::string, Release>> releases;
    // Keeps each hash as the catalogue spells it, for comparison with the file names on disk.
    std::set<std::string> referenced;
    std::set<std::string> counted; // by lowercase name, as the checker counts
    std::uint64_t total = 0;
    for (const auto& catalogue : catalogues) {
        ++report.catalogues;
        std::string name = catalogue.path.filename().string();
        auto document = read_file(catalogue.path);
        if (!document) {
            report.problems.push_back(name + ": " + document.error().text());
            continue;
        }
        if (document->size() > MAX_SIGNED_SIZE) {
            report.problems.push_back(name + ": " + std::to_string(document->size()) +
                                      " bytes, over the launcher's limit of " + std::to_string(MAX_SIGNED_SIZE));
            continue;
        }
        auto message = open_signed(*document, key);
        if (!message) {
            report.problems.push_back(name + ": " + message.error().text());
            continue;
        }
        auto release = Release::read(*message);
        if (!release) {
            report.problems.push_back(name + ": " + release.error().text());
            continue;
        }
        // Channel and platform come from the file name, so the release is held to the place it is
        // published under.
        if (auto valid = release->validate(catalogue.platform, catalogue.channel); !valid) {
            report.problems.push_back(name + ": " + valid.error().text());
            continue;
        }
        for (const auto& asset : release->files)
            for (const auto& object : asset.objects) {
                referenced.insert(object.hash);
                // Two catalogues naming the same 5-byte object add 5 to the total, not 10,
                // matching the progress count, which also takes each object once.
                if (counted.insert(lowercase(object.hash)).second) total += object.size;
            }
        // The move empties the release, so its objects have to be gathered before this.
        releases.emplace_back(name, std::move(*release));
    }

    // The total is copied here, so it must already cover every accepted catalogue.
    Checker checker(server_dir, report, progress, total);
    for (const auto& [name, release] : releases)
        for (const auto& asset : release.files) checker.file(name + ": " + asset.path, asset);

    std::error_code ec;
    for (fs::directory_iterator it(objects_dir(server_dir), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string object = it->path().filename().string();
        // Objects named only by a catalogue rejected above are listed too, so an entry here is not
        // proof that nothing needs it while the report holds catalogue problems.
        if (!referenced.contains(object)) report.unreferenced.push_back(object);
    }
    std::sort(report.unreferenced.begin(), report.unreferenced.end());
    return report;
}

} // namespace talvenor::publish
