// A hostile or broken release server, end to end through the operation
// table: the signed catalogue, the objects, the launcher's own files and the
// usage collector. Each case must end in its exact message, write nothing
// outside the staging and temporary files, leave the installed game intact
// and stay within a bounded peak of memory.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/catalogue/feed.h"
#include "lib/channel/state.h"
#include "lib/install/install.h"
#include "lib/install/verify.h"
#include "main/work.h"
#include "self_update/launcher_files.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "usage/usage.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using Handler = test::HttpServer::Handler;
using namespace std::chrono_literals;

// The signature covers exactly the bytes of `json`, and the two are joined with nothing between
// them. JSON that a case has bent by hand therefore still passes the signature check and reaches
// the parser, which is what the duplicate key and nesting cases need.
std::string signed_by(const publish::SecretKey& key, std::string_view json) {
    auto signature = key.sign(json);
    return std::string(signature.begin(), signature.end()) + std::string(json);
}

// A sanitizer's shadow memory and quarantine make resident sizes say
// nothing about the launcher's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t UNBOUNDED = ~std::uint64_t{0};
// Ignores its argument, so under a sanitizer the memory checks still run but accept practically
// any growth.
std::uint64_t bound(std::uint64_t) { return UNBOUNDED; }
#else
std::uint64_t bound(std::uint64_t bytes) { return bytes; }
#endif

// The peak resident size since the last reset, in bytes (Linux: writing 5
// to clear_refs resets VmHWM).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The line reads like "VmHWM:    5120 kB": substr(6) drops the label, stoull skips the blanks and
// stops at the unit, and 5120 * 1024 gives 5242880 bytes. Without such a line the result is 0, and
// the growth computed from it is 0 too.
std::uint64_t peak() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The growth of the high-water mark since `base`. The kernel's counters of a
// process are approximate, and a process that gives memory back during the
// call can read a mark below the one read before it: that is no growth.
std::uint64_t grown_since(std::uint64_t base) {
    // The values are unsigned: with a base of 10 MiB and a reading of 9 MiB a plain subtraction
    // would wrap to nearly 2^64 and fail the limit.
    std::uint64_t now = peak();
    return now > base ? now - base : 0;
}

// Every file below `dir` with its content's digest.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // A missing directory sets `ec` and yields the end iterator, so the map comes back empty
    // instead of an exception. The launcher cases count on this, as a refused update may leave no
    // directory at all.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = digest(test::read_file(it->path()));
    return out;
}

// Paths a failed operation may change: the staging directory, its digest
// and its download count, the lock files and the usage file.
bool may_change(const std::string& path) {
    // rfind(..., 0) == 0 is a prefix test. With its closing slash it admits what lies inside the
    // staging directory of 1.1.0, while the remaining names must match whole. The paths are
    // relative to the data directory, as files_below returns them.
    return path.rfind("games/stable/.1.1.0.partial/", 0) == 0 || path == "games/stable/staging.sha256" ||
           path == "games/stable/staging.downloaded" || path == "games/stable/update.lock" ||
           path == "launcher/update.lock" || path == "usage.json";
}

// Serves the release server's files from memory, each answer replaceable.
class HostileServer {
public:
    // The whole body of the answer, signature first, as signed_by makes it.
    std::string catalogue;
    std::map<std::string, std::string> objects;   // hash -> bytes
    std::map<std::string, std::string> downloads; // launcher files by name
    // An empty handler means the normal answer. One that is set takes over its route completely,
    // status and headers included, and the data above is then used only if the handler reads it
    // itself.
    Handler catalogue_fault, object_fault, download_fault, collector;

    // The routes are in place before start(), so no request can meet a half-built table. The
    // handlers hold `this`, so the object must stay at its address while the server runs.
    HostileServer() {
        http.get("/updates/stable-linux.signed", [this](const httplib::Request& q, httplib::Response& r) {
            if (catalogue_fault) return catalogue_fault(q, r);
            r.set_content(catalogue, "application/octet-stream");
        });
        // The pattern takes exactly 64 lower-case hex digits, the form of the keys in `objects`.
        // at() throws for a hash that is not in the map.
        http.get(R"(/updates/objects/([0-9a-f]{64}))", [this](const httplib::Request& q, httplib::Response& r) {
            if (object_fault) return object_fault(q, r);
            serve_range(objects.at(q.matches[1]), q, r);
        });
        http.get(R"(/download/(.+))", [this](const httplib::Request& q, httplib::Response& r) {
            if (download_fault) return download_fault(q, r);
            auto found = downloads.find(q.matches[1]);
            if (found == downloads.end()) r.status = 404;
            else r.set_content(found->second, "application/octet-stream");
        });
        http.post("/measure", [this](const httplib::Request& q, httplib::Response& r) {
            if (collector) return collector(q, r);
            r.status = 204;
        });
        http.start();
    }

    // Both ends are inclusive, as in a Content-Range header: {0, 99} stands for 100 bytes. Code
    // that cuts the object must add one to the difference.
    static std::pair<std::uint64_t, std::uint64_t> range(const std::string& object, const httplib::Request& q) {
        return test::range_of(object, q);
    }
    static void serve_range(const std::string& object, const httplib::Request& q, httplib::Response& r) {
        test::serve_range(object, q, r);
    }

    // Leaves `catalogue`, `objects` and `downloads` as they are; a case that replaced one of those
    // has to put it back itself.
    void clear_faults() { catalogue_fault = object_fault = download_fault = collector = nullptr; }

    // Declared last and so destroyed first, before the strings and handlers that its routes read.
    test::HttpServer http;
};

// A body that never ends, sent in chunks.
Handler endless(int status = 200) {
    return [status](const httplib::Request&, httplib::Response& r) {
        r.status = status;
        // write() turns false once the client has closed the connection, and that false ends the
        // provider. The body is thus endless only as long as somebody reads it.
        r.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            static const std::string chunk(65536, 'x');
            return sink.write(chunk.data(), chunk.size());
        });
    };
}

// Starts a correct answer to a ranged request (206 and its Content-Range)
// and returns the bytes it asks for, which the caller sends as it likes.
std::string start_range(const std::string& object, const httplib::Request& q, httplib::Response& r) {
    auto [from, to] = HostileServer::range(object, q);
    r.status = 206;
    r.set_header("Content-Range",
                 "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(object.size()));
    // `to` is inclusive, hence the + 1: for 100-199 this returns 100 bytes from offset 100.
    return object.substr(from, to - from + 1);
}

// The cases of one test share the server, the key and the two releases. What keeps them apart is a
// data directory per case, named through XDG_DATA_HOME, and faults that are reset before the next
// case.
class HostileTest : public ::testing::Test {
protected:
    test::TempDir root;
    publish::SecretKey key = test::test_key();
    HostileServer server;
    // v1 is 1.0.0, the version that fresh_install puts in place; v2 is 1.1.0, the one then on
    // offer.
    Release v1, v2;
    // Both callbacks do nothing: the first drops its arguments and the second reports success for
    // whatever it is given, so the host never stops an operation.
    Host host{[](std::string_view, std::string) {}, [](const std::string&) -> Result<void> { return {}; }};
    Settings settings = build_settings();

    void SetUp() override {
        // Two releases made by the publisher; their objects are served from memory.
        fs::path dir = root / "server";
        // Both rounds publish into the same `dir`, so its objects folder ends up holding what
        // either release needs. The first round makes 1.0.0, the second 1.1.0.
        for (int i = 0; i < 2; ++i) {
            fs::path game = root / ("game" + std::to_string(i));
            test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
            // 1.1.0 changes the middle of the world, so its blocks come as
            // a range of the new object.
            std::string world = test::seeded_text(2 << 20, 60);
            // Replaces bytes 1048576 to 1248575 by as many new ones, so the file keeps its 2 MiB
            // and what surrounds the change stays equal to 1.0.0. common.pak uses the same seed in
            // both rounds and does not change.
            if (i) world.replace(1 << 20, 200000, test::seeded_text(200000, 61));
            test::write_file(game / "data/world.pak", world);
            test::write_file(game / "data/common.pak", test::seeded_text(1 << 20, 70));
            std::string version = i ? "1.1.0" : "1.0.0";
            auto published = test::make_release(game, dir, {version, "stable", "linux", "Выпуск", "Заметки"}, key);
            (i ? v2 : v1) = published.release;
        }
        // Runs after both rounds. The publisher names each object file by its hash, so the file
        // name serves directly as the key that the object route looks up.
        for (const auto& entry : fs::directory_iterator(dir / "objects"))
            server.objects[entry.path().filename().string()] = test::read_file(entry.path());
        settings.server_url = server.http.url() + "/updates";
        settings.server_key = test::test_key_hex();
        settings.usage.collector = server.http.url() + "/measure";
        settings.usage.timeout = 2s;
    }
    void TearDown() override {
        // The usage file lies under the directory that XDG_DATA_HOME names, so work in the
        // background has to finish before the variable goes.
        usage::wait_idle();
        ::unsetenv("XDG_DATA_HOME");
    }

    // Folds both outcomes into one string, so a table can compare them alike: a finished apply
    // starts with "{", a failure with "error: ".
    std::string reply(std::string_view op) {
        auto r = work(op, "stable", host, settings);
        return r ? *r : "error: " + r.error().text();
    }

    // A data directory of its own with 1.0.0 installed, for one case.
    fs::path fresh_install(const std::string& name) {
        // The case's name becomes a directory name. It must hold no slash and be unique within its
        // test, or a case would start from what another one left behind.
        fs::path data_home = root / ("data-" + name);
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        // Has to come before the install of 1.0.0: a case that ends in success leaves the loop
        // early, with its catalogue or fault still in place.
        server.clear_faults();
        server.catalogue = signed_by(key, v1.write());
        std::string installed = reply("apply");
        // EXPECT, not ASSERT: the ASSERT macros return without a value, which does not compile in
        // a function that returns a path.
        EXPECT_EQ(installed.rfind("{", 0), 0u) << installed;
        // From here on 1.0.0 is current and 1.1.0 is on offer. A case's `arrange` runs after this
        // and overrides it.
        server.catalogue = signed_by(key, v2.write());
        return data_home / "org.talvenor.Launcher";
    }

    // The operation table's feed measures the floor rate over a minute; the
    // same installer of 1.1.0 with a feed that measures it over a second.
    Result<Progress> install_measuring_a_second(const fs::path& data) {
        FeedOptions options;
        // The window over which the floor rate is measured. The held and stalled answers last up
        // to 10 s, so one second is short enough to tell waiting from finishing.
        options.object_window = 1s;
        auto feed = TRY(Feed::create(settings.server_url, settings.server_key, options));
        fs::path channel = data / "games/stable";
        // Packs a copy, as the test still needs v2 afterwards to verify the result. The callback
        // reports success each time, so progress never cancels the install.
        return install(channel, channel / "1.0.0", feed, PackedRelease::pack(Release(v2)),
                       [](const Progress&) -> Result<void> { return {}; });
    }

    // Checks both halves of "intact": the state still names 1.0.0, and the files on disk still
    // match v1. A failed ASSERT here leaves only this helper; the calling test goes on.
    void expect_intact(const fs::path& data) {
        fs::path channel = data / "games/stable";
        auto state = State::load(channel);
        ASSERT_TRUE(state && state->current == "1.0.0");
        EXPECT_TRUE(verify(channel / "1.0.0", v1));
    }
};

// Takes the release by value, so the edit never reaches the fixture's own. Signing comes after the
// edit: the signature is valid, and the refusal has to come from the check of the content.
std::string catalogue_of(const publish::SecretKey& key, Release release, const std::function<void(Release&)>& edit) {
    edit(release);
    return signed_by(key, release.write());
}

// The catalogue with `value` in place of the title's string.
std::string nested_title(const publish::SecretKey& key, const Release& release, const std::string& value) {
    std::string json = release.write();
    std::string title = "\"title\":\"" + release.title + "\"";
    // Works on the text because a Release can only hold a string as its title. The title must
    // stand in the JSON unescaped and without blanks, like "title":"Выпуск"; otherwise find()
    // returns npos and replace() throws.
    json.replace(json.find(title), title.size(), "\"title\":" + value);
    return signed_by(key, json);
}

// Inserts `text` into the catalogue JSON right after its first "{".
std::string with_inserted(const publish::SecretKey& key, const Release& release, const std::string& text) {
    std::string json = release.write();
    // `text` must bring its own trailing comma. Inserting "version":"9.9.9", gives
    // {"version":"9.9.9", followed by the release's own fields, so the second `version` is the
    // genuine one.
    json.insert(1, text);
    return signed_by(key, json);
}

// Each case installs 1.0.0, sets up one fault and applies 1.1.0. A failure is then held against
// its message, the memory limit and the files before and after; last, with the server mended, the
// same data directory must take the update.
TEST_F(HostileTest, CatalogueAndObjectFaultsEndInTheirMessage) {
    const std::string bad_signature = "Неверная подпись обновления: Ed25519 signature verification failed";
    std::string flipped = signed_by(key, v2.write());
    // An Ed25519 signature is 64 bytes long, so index 5 lies within it and the JSON behind it
    // stays whole.
    flipped[5] ^= 1;
    // The brackets balance, so this is valid JSON and its depth alone is put to the test: as a
    // title it must fail by type, under an unknown key it must be skipped.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The first block of the first object that 1.1.0 needs and 1.0.0 lacks.
    const Asset& world = v2.files[1].path == "data/world.pak" ? v2.files[1] : v2.files[0];
    // Guards the choice above, which looks at the first two places only: a release with its files
    // in another order stops here instead of expecting a wrong address.
    ASSERT_EQ(world.path, "data/world.pak");
    const std::string object_url = server.http.url() + "/updates/objects/" + world.objects[0].hash;

    struct Case {
        const char* name;
        // Run after fresh_install, which sets the server back to a correct 1.1.0; set any earlier,
        // the fault would be overwritten or hit the install of 1.0.0.
        std::function<void()> arrange;
        // Empty when the apply has to succeed despite the oddity.
        std::string error;
    };
    const Case cases[] = {
        // The catalogue.
        {"signed with another key", [&] { server.catalogue = signed_by(test::test_key(2), v2.write()); },
         bad_signature},
        {"signature with a flipped bit", [&] { server.catalogue = flipped; }, bad_signature},
        {"signature cut short", [&] { server.catalogue = std::string(40, 's'); }, "Пустой выпуск"},
        {"valid for another channel",
         [&] { server.catalogue = catalogue_of(key, v2, [](Release& r) { r.channel = "beta"; }); },
         "Не тот канал или платформа"},
        {"valid for another platform",
         [&] { server.catalogue = catalogue_of(key, v2, [](Release& r) { r.platform = "windows"; }); },
         "Не тот канал или платформа"},
        {"duplicate key", [&] { server.catalogue = with_inserted(key, v2, "\"version\":\"9.9.9\","); },
         "duplicate field `version` at line 1 column 66"},
        {"deeply nested in a known key", [&] { server.catalogue = nested_title(key, v2, deep); },
         "`title`: invalid type: sequence, expected a string at line 1 column 66"},
        {"deeply nested in an unknown key, ignored",
         [&] { server.catalogue = with_inserted(key, v2, "\"deep\":" + deep + ","); }, ""},
        {"invalid UTF-8", [&] { server.catalogue = catalogue_of(key, v2, [](Release& r) { r.title = "\xff\xfe"; }); },
         "[json.exception.parse_error.101] parse error at line 1, column 67: syntax error while parsing value - "
         "invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
        {"path with ..",
         [&] { server.catalogue = catalogue_of(key, v2, [](Release& r) { r.files[0].path = "../evil.bin"; }); },
         "Недопустимый путь"},
        {"absolute path",
         [&] {
             // This path lies outside the case's data directory, where files_below would not see
             // it, hence the separate look at root / "evil" below.
             server.catalogue = catalogue_of(key, v2, [&](Release& r) { r.files[0].path = (root / "evil").string(); });
         },
         "Недопустимый путь"},
        {"case collision",
         [&] {
             server.catalogue = catalogue_of(key, v2, [](Release& r) {
                 // The twin differs from its original in letter case alone, so a file system that
                 // ignores case would give both one file. The cast to unsigned char is needed
                 // because toupper is undefined for negative values.
                 Asset twin = r.files[0];
                 for (char& c : twin.path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 r.files.push_back(twin);
             });
         },
         "Недопустимый путь"},
        {"endless catalogue", [&] { server.catalogue_fault = endless(); }, bad_signature},
        // The objects.
        {"200 for a range",
         [&] {
             server.object_fault = [&](const httplib::Request& q, httplib::Response& r) {
                 r.set_content(server.objects.at(q.matches[1]), "application/octet-stream");
             };
         },
         "Сервер не поддерживает докачку"},
        {"short range answer",
         [&] {
             server.object_fault = [&](const httplib::Request& q, httplib::Response& r) {
                 HostileServer::serve_range(server.objects.at(q.matches[1]), q, r);
                 // The correct answer is built first and its body then halved, so the body no
                 // longer fills the range that was asked for.
                 r.body.resize(r.body.size() / 2);
             };
         },
         "Сервер не поддерживает докачку"},
        {"range answer announced longer than the range",
         [&] {
             server.object_fault = [&](const httplib::Request& q, httplib::Response& r) {
                 HostileServer::serve_range(server.objects.at(q.matches[1]), q, r);
                 r.body += std::string(4096, 'x');
             };
         },
         "Сервер не поддерживает докачку"},
        {"another range than asked",
         [&] {
             server.object_fault = [&](const httplib::Request& q, httplib::Response& r) {
                 const std::string& object = server.objects.at(q.matches[1]);
                 auto [from, to] = HostileServer::range(object, q);
                 r.status = 206;
                 // Header and body agree with each other but start one byte late: asked for 0-99,
                 // the answer says 1-99 and carries 99 bytes. Comparing the body with its own
                 // header would find nothing; it has to be compared with the request.
                 r.set_header("Content-Range", "bytes " + std::to_string(from + 1) + "-" + std::to_string(to) + "/" +
                                                   std::to_string(object.size()));
                 r.set_content(object.substr(from + 1, to - from), "application/octet-stream");
             };
         },
         "Сервер не поддерживает докачку"},
        {"a flipped byte",
         [&] {
             server.object_fault = [&](const httplib::Request& q, httplib::Response& r) {
                 HostileServer::serve_range(server.objects.at(q.matches[1]), q, r);
                 // Flips one bit and keeps the length, so status, range and size are in order and
                 // the block's digest alone gives it away.
                 r.body[r.body.size() / 2] ^= 1;
             };
         },
         "Повреждён блок загрузки"},
        {"connection reset mid-block",
         [&] {
             server.object_fault = [&](const httplib::Request& q, httplib::Response& r) {
                 const std::string& object = server.objects.at(q.matches[1]);
                 auto [from, to] = HostileServer::range(object, q);
                 r.status = 206;
                 r.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                   std::to_string(object.size()));
                 // Half the range is sent under a length that promises all of it. The message
                 // counts the rest: 285500 bytes left means a range of 570999 or 571000. A change
                 // to the world's size, its seeds or the cutting into blocks moves this number.
                 std::string part = object.substr(from, (to - from + 1) / 2);
                 r.set_content_provider(to - from + 1, "application/octet-stream",
                                        [part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                            // `offset` counts the bytes already sent. The first
                                            // call sends the half, and the second returns false,
                                            // which makes httplib drop the connection.
                                            if (offset == 0) return sink.write(part.data(), part.size());
                                            return false;
                                        });
             };
         },
         "transfer closed with 285500 bytes remaining to read"},
        {"endless range answer",
         [&] {
             server.object_fault = [&](const httplib::Request& q, httplib::Response& r) {
                 const std::string& object = server.objects.at(q.matches[1]);
                 auto [from, to] = HostileServer::range(object, q);
                 // endless() sets the status and the body, and the header added next is the right
                 // one for the request. The answer thus looks correct until its bytes are checked,
                 // hence the message about a damaged block.
                 endless(206)(q, r);
                 r.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                   std::to_string(object.size()));
             };
         },
         "Повреждён блок загрузки"},
        {"object missing",
         [&] { server.object_fault = [](const httplib::Request&, httplib::Response& r) { r.status = 404; }; },
         "HTTP status 404 for " + object_url},
    };
    // Covers the failing cases only; one that succeeds leaves the loop before it is counted.
    std::uint64_t worst = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path data = fresh_install(c.name);
        // Taken once 1.0.0 is installed and before the fault, so a difference found later comes
        // from the failed apply.
        auto before = files_below(data);
        c.arrange();
        // Reset directly before the base is read: the mark starts again from the present size, and
        // the install of 1.0.0 does not hide a later peak.
        reset_peak();
        std::uint64_t base = peak();
        std::string answer = reply("apply");
        if (c.error.empty()) {
            EXPECT_EQ(answer.rfind("{", 0), 0u) << answer;
            // A finished apply rightly changes the files, so the comparisons below do not hold for
            // it.
            continue;
        }
        EXPECT_EQ(answer, "error: " + c.error);
        // Read before the clean-up and before files_below, which loads whole files and would raise
        // the mark itself.
        std::uint64_t grown = grown_since(base);
        worst = std::max(worst, grown);
        EXPECT_LT(grown, bound(std::uint64_t{64} << 20)) << "peak memory";
        server.clear_faults();
        server.catalogue = signed_by(key, v2.write());
        // usage.json may still be changing in the background; the snapshot waits until it has
        // settled.
        usage::wait_idle();
        auto after = files_below(data);
        for (const auto& [path, hash] : after) {
            auto was = before.find(path);
            // A file counts as touched if it is new or its digest differs. Deleted files do not
            // show in `after`, so the loop below looks from the other side.
            if (was == before.end() || was->second != hash) {
                EXPECT_TRUE(may_change(path)) << path;
            }
        }
        for (const auto& [path, hash] : before) EXPECT_TRUE(after.contains(path)) << path;
        EXPECT_FALSE(fs::exists(root / "evil")) << "absolute path";
        EXPECT_FALSE(fs::exists(data / "games/stable/evil.bin")) << "path with ..";
        // Must come before the last apply, which makes 1.1.0 the current version.
        expect_intact(data);
        // The server mended, the next apply finishes.
        EXPECT_EQ(reply("apply").rfind("{", 0), 0u);
    }
    std::printf("[ figures  ] %zu hostile server cases, the largest peak memory growth %llu KiB\n", std::size(cases),
                static_cast<unsigned long long>(worst >> 10));
}

// The range asked for, then junk, counted as it goes out. `framing` decides
// how the body ends: with no length (the connection's end), in chunks, or
// with a Content-Length that takes in the junk.
enum class Framing { unannounced, chunked, announced };
// 512 MiB, eight times the 64 MiB that the test tolerates, so a client that reads to the end is
// sure to be noticed.
constexpr std::size_t JUNK = std::size_t{512} << 20;

// The handler keeps references to `server` and `junk_sent`, so both must outlive its use. The
// counter is atomic because the server's threads add to it while the test reads it.
Handler range_then_junk(const HostileServer& server, Framing framing, std::atomic<std::uint64_t>& junk_sent) {
    return [&server, framing, &junk_sent](const httplib::Request& q, httplib::Response& r) {
        // Copied into `next` below, since httplib calls the provider only after this handler has
        // returned.
        std::string range = start_range(server.objects.at(q.matches[1]), q, r);
        // Writes the next piece at `offset`; false once everything is out.
        auto next = [range, &junk_sent](std::size_t offset, httplib::DataSink& sink) {
            static const std::string junk(65536, 'x');
            if (offset < range.size()) {
                // A range of 150000 bytes goes out as 65536, 65536 and 18928. The last piece is
                // cut short so that junk starts exactly behind the range.
                std::size_t n = std::min<std::size_t>(65536, range.size() - offset);
                return sink.write(range.data() + offset, n);
            }
            if (offset >= range.size() + JUNK) return false;
            // Counted before the write, so a piece that the socket refuses is included and the
            // count is never too low.
            junk_sent += junk.size();
            return sink.write(junk.data(), junk.size());
        };
        // With no length known, httplib takes false for a broken transfer. The end has to be told
        // by done() together with true, or the body would not be closed properly.
        auto without_length = [next](std::size_t offset, httplib::DataSink& sink) {
            if (next(offset, sink)) return true;
            sink.done();
            return true;
        };
        switch (framing) {
        case Framing::unannounced: r.set_content_provider("application/octet-stream", without_length); break;
        case Framing::chunked: r.set_chunked_content_provider("application/octet-stream", without_length); break;
        case Framing::announced:
            // The length exceeds what the Content-Range states, so the mismatch can be seen from
            // the headers, before a byte is read. This framing is therefore refused, while the
            // other two give no length to compare.
            r.set_content_provider(
                range.size() + JUNK, "application/octet-stream",
                [next](std::size_t offset, std::size_t, httplib::DataSink& sink) { return next(offset, sink); });
            break;
        }
    };
}

// Without a total length the launcher has to stop by itself at the end of its range and still
// finish the update. The count of junk shows that it closed the connection and did not read on and
// discard.
TEST_F(HostileTest, ARangeAnswerEndsWithItsRange) {
    struct Case {
        const char* name;
        Framing framing;
        std::string error;
    };
    const Case cases[] = {
        {"no length, junk after the range", Framing::unannounced, ""},
        {"chunked, junk after the range", Framing::chunked, ""},
        {"a length that takes in the junk", Framing::announced, "Сервер не поддерживает докачку"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path data = fresh_install(c.name);
        std::atomic<std::uint64_t> junk_sent{0};
        server.object_fault = range_then_junk(server, c.framing, junk_sent);
        std::string answer = reply("apply");
        if (c.error.empty()) {
            EXPECT_EQ(answer.rfind("{", 0), 0u) << answer;
            auto state = State::load(data / "games/stable");
            ASSERT_TRUE(state);
            EXPECT_EQ(state->current, "1.1.0");
        } else {
            EXPECT_EQ(answer, "error: " + c.error);
            expect_intact(data);
        }
        // Drops the handler that refers to this round's counter before the next round makes a new
        // one.
        server.clear_faults();
        // What the sockets' buffers took before the launcher stopped
        // reading; never the rest of the junk.
        EXPECT_LT(junk_sent.load(), std::uint64_t{64} << 20);
    }
}

TEST_F(HostileTest, ARangeHeldOpenAfterItsLastByteEndsAtOnce) {
    fs::path data = fresh_install("held");
    server.object_fault = [&](const httplib::Request& q, httplib::Response& r) {
        std::string range = start_range(server.objects.at(q.matches[1]), q, r);
        r.set_chunked_content_provider("application/octet-stream",
                                       [this, range](std::size_t offset, httplib::DataSink& sink) {
                                           // The whole range goes out in the first call. The
                                           // second holds the answer open without the closing
                                           // chunk, so the client cannot learn from the framing
                                           // that the body is complete.
                                           if (offset == 0) return sink.write(range.data(), range.size());
                                           server.http.stall(10s);
                                           sink.done();
                                           return true;
                                       });
    };
    // Measured over a second, a server that holds the answer open after the
    // range would fail the floor rate, were the launcher still waiting.
    auto done = install_measuring_a_second(data);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(verify(data / "games/stable/1.1.0", v2));
}

TEST_F(HostileTest, AStalledObjectEndsTheInstallWithTheTimeOut) {
    fs::path data = fresh_install("stall");
    server.object_fault = [&](const httplib::Request& q, httplib::Response& r) {
        std::string range = start_range(server.objects.at(q.matches[1]), q, r);
        // Announces the full range but holds before the first byte: headers arrive in time, data
        // never does.
        r.set_content_provider(range.size(), "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink&) {
                                   server.http.stall(10s);
                                   return false;
                               });
    };
    auto done = install_measuring_a_second(data);
    ASSERT_FALSE(done);
    // This is libcurl's low-speed message; its last number is the window of one second set through
    // object_window.
    EXPECT_EQ(done.error().text(), "Operation too slow. Less than 8192 bytes/sec transferred the last 1 seconds");
    expect_intact(data);
}

TEST_F(HostileTest, LauncherFileFaultsEndInTheirMessage) {
    test::ServerKey signer(1), stranger(2);
    const std::string good = test::launcher_zip("#!/bin/sh\nexit 0\n");
    // 96 MiB of zeros deflate to roughly 100 KB. The download is small and correctly signed, so
    // the refusal has to come from the unpacked size.
    const std::string bomb =
        test::make_zip({{"talvenor-launcher", std::string(std::size_t(96) << 20, '\0'), ZIP_CM_DEFLATE, 0100755}});
    // Signs the very archive it offers, so a bad archive passes signature and checksum and gets as
    // far as unpacking.
    auto offer = [&](const std::string& archive) {
        server.downloads["launcher.signed"] = test::signed_for(signer, "0.2.0", archive);
        server.downloads["talvenor-launcher-linux.zip"] = archive;
    };
    // The proper launcher comes first and the odd entry second, so the update can still succeed.
    // The upper bits of the mode give the file type: 0100000 is a regular file, 0120000 a symbolic
    // link.
    auto zip_with = [&](std::string name, std::optional<zip_uint32_t> mode = 0100755) {
        return test::make_zip({{"talvenor-launcher", "#!/bin/sh\n", ZIP_CM_DEFLATE, 0100755},
                               {std::move(name), "x", ZIP_CM_DEFLATE, mode}});
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"valid", [&] { offer(good); }, ""},
        {"manifest signed with another key",
         [&] {
             offer(good);
             server.downloads["launcher.signed"] = test::signed_for(stranger, "0.2.0", good);
         },
         "Неверная подпись лаунчера: Ed25519 signature verification failed"},
        {"manifest with a duplicate key",
         [&] {
             offer(good);
             std::string json = test::manifest_json("0.2.0", digest(good));
             // insert() returns the changed string, so the signature covers the duplicate key and
             // the parser has to find it.
             server.downloads["launcher.signed"] = signer.sign(json.insert(1, "\"version\":\"9.0.0\","));
         },
         "duplicate field `version` at line 1 column 58"},
        {"endless manifest", [&] { server.download_fault = endless(); }, "Слишком большой файл обновления"},
        // Only the entry named exactly "talvenor-launcher" is ever unpacked.
        {"beside the launcher, an entry with ..", [&] { offer(zip_with("../evil")); }, ""},
        {"beside the launcher, an absolute entry", [&] { offer(zip_with((root / "evil").string())); }, ""},
        {"beside the launcher, a symbolic link", [&] { offer(zip_with("evil", 0120777)); }, ""},
        {"the launcher as a symbolic link",
         [&] {
             // In a link entry the content is the target, here /bin/sh. The name is the expected
             // one, so the refusal rests on the type in the mode.
             offer(test::make_zip({{"talvenor-launcher", "/bin/sh", ZIP_CM_STORE, 0120777}}));
         },
         "Повреждён архив лаунчера"},
        {"the launcher only under ..",
         [&] {
             // The entry is looked up by its exact name, which this archive lacks; the message is
             // libzip's own for a missing entry.
             offer(test::make_zip({{"../talvenor-launcher", "#!/bin/sh\n", ZIP_CM_DEFLATE, 0100755}}));
         },
         "No such file"},
        {"ZIP bomb", [&] { offer(bomb); }, "Слишком большой файл обновления"},
        {"endless archive",
         [&] {
             offer(good);
             server.download_fault = [&](const httplib::Request& q, httplib::Response& r) {
                 // The manifest is answered correctly, otherwise the launcher would stop there and
                 // never ask for the archive.
                 if (q.matches[1] == "launcher.signed") return r.set_content(server.downloads["launcher.signed"], "");
                 endless()(q, r);
             };
         },
         "Слишком большой файл обновления"},
        {"archive other than signed",
         [&] {
             offer(good);
             // A well-formed archive whose script differs in one digit: nothing but the checksum
             // in the manifest can tell it from the signed one.
             server.downloads["talvenor-launcher-linux.zip"] = test::launcher_zip("#!/bin/sh\nexit 1\n");
         },
         "Не совпала контрольная сумма лаунчера"},
    };
    std::uint64_t worst = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path data = root / ("launcher-" + std::string(c.name)) / "org.talvenor.Launcher";
        ::setenv("XDG_DATA_HOME", data.parent_path().c_str(), 1);
        server.clear_faults();
        // A case fills in just what it needs, so files of the case before it must not remain and
        // be served by chance.
        server.downloads.clear();
        c.arrange();
        reset_peak();
        std::uint64_t base = peak();
        std::string answer = reply("launcher_update");
        // Taken before files_below, which reads the staged bundle into memory.
        std::uint64_t grown = grown_since(base);
        worst = std::max(worst, grown);
        // Within half again the 64 MiB archive limit: an endless archive
        // fills its reserved buffer up to the limit and no further.
        EXPECT_LT(grown, bound(std::uint64_t{96} << 20)) << "peak memory";
        std::set<std::string> left;
        for (const auto& [path, hash] : files_below(data / "launcher")) left.insert(path);
        if (c.error.empty()) {
            EXPECT_EQ(answer, "{\"current\":\"0.1.2\",\"ready\":true,\"version\":\"0.2.0\"}");
            EXPECT_EQ(left, (std::set<std::string>{"launcher.bundle", "update.lock"}));
            continue;
        }
        EXPECT_EQ(answer, "error: " + c.error);
        // Two endings are accepted: no file at all, or the lock file alone. A bundle, even a
        // partial one, fails the case.
        EXPECT_TRUE(left.empty() || left == std::set<std::string>{"update.lock"}) << "nothing staged";
        EXPECT_FALSE(fs::exists(root / "evil"));
        EXPECT_FALSE(fs::exists(data / "evil"));
    }
    std::printf("[ figures  ] %zu hostile launcher file cases, the largest peak memory growth %llu KiB\n",
                std::size(cases), static_cast<unsigned long long>(worst >> 10));
}

TEST_F(HostileTest, AHostileCollectorKeepsTheEventQueued) {
    struct Case {
        const char* name;
        Handler answer;
        std::size_t pending; // events left in the usage file
    };
    const Case cases[] = {
        {"accepted", [](const httplib::Request&, httplib::Response& r) { r.status = 204; }, 0},
        {"500", [](const httplib::Request&, httplib::Response& r) { r.status = 500; }, 1},
        {"endless body", endless(), 1},
        {"reset",
         [](const httplib::Request&, httplib::Response& r) {
             r.set_content_provider(100, "text/plain",
                                    [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
         },
         1},
        {"stalled",
         [this](const httplib::Request&, httplib::Response& r) {
             // The hold is twenty times the 500 ms set below, so the 204 comes too late to count
             // as accepted.
             server.http.stall(10s);
             r.status = 204;
         },
         1},
    };
    settings.usage.timeout = 500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path data = root / ("stats-" + std::string(c.name));
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        server.collector = c.answer;
        reset_peak();
        std::uint64_t base = peak();
        // The answer is the same whatever the collector does: a failed delivery must not reach the
        // user.
        EXPECT_EQ(reply("stats_on"), "true");
        // Delivery goes on after the reply. Waiting here puts its memory within the measured
        // growth and lets the usage file show the outcome.
        usage::wait_idle();
        EXPECT_LT(grown_since(base), bound(std::uint64_t{32} << 20)) << "peak memory";
        auto record = usage::load(data / "org.talvenor.Launcher/usage.json");
        // EXPECT with an `if`, not ASSERT, so that an unreadable usage file fails its own case and
        // the remaining ones still run.
        EXPECT_TRUE(record);
        if (record) {
            EXPECT_EQ(record->pending.size(), c.pending);
        }
    }
}

} // namespace
} // namespace talvenor
