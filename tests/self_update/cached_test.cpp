/*
 * Writes launcher.bundle files into temporary directories and has cached() read them back with the
 * server's key. A bundle is a four-byte big-endian length, the signed manifest of that length and
 * then the archive. The first test checks that an intact bundle returns its version and archive;
 * the second damages one part at a time and expects the matching error.
 */
#include <gtest/gtest.h>

#include "launcher_files.h"
#include "self_update/stage.h"
#include "support/fixtures.h"

namespace talvenor::self_update {
namespace {

using test::ServerKey;

TEST(Cached, ReadsTheStagedManifestAndArchive) {
    ServerKey key;
    test::TempDir dir;
    std::string archive = test::launcher_zip("program");
    test::write_file(dir / "launcher.bundle", test::bundle_for(key, "0.3.0", archive));

    auto staged = cached(dir.path(), key.key());
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(staged->manifest.version, "0.3.0");
    EXPECT_EQ(staged->archive, archive);
}

TEST(Cached, RepeatsEveryCheckOfTheDownload) {
    ServerKey key;
    ServerKey other(9);
    std::string archive = test::launcher_zip("program");
    std::string signed_manifest = test::signed_for(key, "0.3.0", archive);
    std::string bundle = test::make_bundle(signed_manifest, archive);
    std::string changed = bundle;
    // The bundle ends with the archive, so this flips a bit there and leaves the signed manifest
    // valid.
    changed.back() ^= 1;

    struct Case {
        const char* name;
        std::optional<std::string> file; // none: no staged file at all
        std::string error;
    };
    // The short header passes its length explicitly because a C string would end at the first zero
    // byte. The 64-byte manifest has a truthful length, so it gets past the header and fails at
    // the signature size. The last archive is one byte over 64 MiB.
    const Case cases[] = {
        {"no file", std::nullopt, "No such file or directory"},
        {"short header", std::string("\0\0\1", 3), "unexpected end of file"},
        {"length above the limit", test::big_endian(65537) + signed_manifest + archive, "Повреждён заголовок"},
        {"manifest cut short", test::big_endian(static_cast<std::uint32_t>(signed_manifest.size())) + "abc",
         "unexpected end of file"},
        {"foreign signature", test::make_bundle(test::signed_for(other, "0.3.0", archive), archive),
         "Неверная подпись лаунчера"},
        {"length too small for a signature", test::make_bundle(signed_manifest.substr(0, 64), ""),
         "Неверный размер подписи"},
        {"archive changed", changed, "Повреждён архив"},
        {"archive above the limit", test::make_bundle(signed_manifest, std::string(67108865, 'z')),
         "Слишком большой файл обновления"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        if (c.file) test::write_file(dir / "launcher.bundle", *c.file);
        auto staged = cached(dir.path(), key.key());
        EXPECT_FALSE(staged);
        if (staged) continue;
        std::string text = staged.error().text();
        // Searches for the text instead of comparing it whole, so an error may carry further
        // context around it.
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
}

} // namespace
} // namespace talvenor::self_update
