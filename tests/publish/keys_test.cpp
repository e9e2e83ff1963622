/*
 * Checks the publisher's key files and the signed documents made with its keys. create_key_file
 * writes a private file and returns the public key as text, and SecretKey::load reads that file
 * back under strict conditions. The signing test needs no file: it takes seeded test keys, signs a
 * message and lets open_signed accept or refuse the result.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "publish_lib/keys.h"
#include "support/fixtures.h"
#include "support/publishing.h"

namespace talvenor::test {
namespace {

using publish::SecretKey;

TEST(Keys, KeyFileIsOwnerOnlyAndLoadsToThePrintedPublicKey) {
    TempDir dir;
    auto printed = publish::create_key_file(dir / "release.key");
    ASSERT_TRUE(printed) << printed.error().text();
    EXPECT_EQ(printed->size(), 64u);
    EXPECT_EQ(printed->find_first_not_of("0123456789abcdef"), std::string::npos) << *printed;

    struct stat info {};
    ASSERT_EQ(::stat((dir / "release.key").c_str(), &info), 0);
    // The mask 07777 also covers the set-user, set-group and sticky bits, which must be clear.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    auto key = SecretKey::load(dir / "release.key");
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(publish::public_key_hex(key->public_key()), *printed);
    EXPECT_EQ(read_file(dir / "release.key").find(*printed), std::string::npos)
        << "the secret file holds the public key";
}

TEST(Keys, AnExistingFileIsNeverReplaced) {
    TempDir dir;
    ASSERT_TRUE(publish::create_key_file(dir / "release.key"));
    std::string before = read_file(dir / "release.key");
    auto again = publish::create_key_file(dir / "release.key");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().text().find("already exists"), std::string::npos) << again.error().text();
    EXPECT_EQ(read_file(dir / "release.key"), before);
}

TEST(Keys, LoadRefusesFilesThatAreNotPrivateKeys) {
    struct Case {
        const char* name;
        std::string content; // empty: no file at all
        mode_t mode;
        const char* error;
    };
    TempDir source;
    ASSERT_TRUE(publish::create_key_file(source / "good.key"));
    std::string good = read_file(source / "good.key");
    // The rows with bad content keep mode 0600 and the rows with a bad mode keep good content, so
    // each fails for one reason.
    const Case cases[] = {
        {"missing", "", 0600, "cannot open secret key"},
        {"readable by the group", good, 0640, "has mode 0640"},
        {"readable by all", good, 0644, "chmod 600"},
        {"no header line", good.substr(good.find('\n') + 1), 0600, "is not a talvenor-publish key file"},
        {"cut short", good.substr(0, good.size() - 10), 0600, "is damaged"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (!c.content.empty()) {
            // The mode is set by chmod after writing, so the process umask cannot alter it.
            write_file(dir / "k", c.content);
            ::chmod((dir / "k").c_str(), c.mode);
        }
        auto key = SecretKey::load(dir / "k");
        EXPECT_FALSE(key) << c.name;
        // A loaded key has no error to read, and the remaining cases should still run.
        if (key) continue;
        EXPECT_NE(key.error().text().find(c.error), std::string::npos) << c.name << ": " << key.error().text();
    }
}

TEST(Keys, SignedDocumentsOpenOnlyUnchangedAndUnderTheirKey) {
    SecretKey key = test_key(1);
    auto signature = key.sign("{\"a\":1}");
    // A signed document is the signature followed directly by the message.
    std::string document(reinterpret_cast<const char*>(signature.data()), signature.size());
    document += "{\"a\":1}";

    auto opened = publish::open_signed(document, key.public_key());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, "{\"a\":1}");

    // Replacing the last byte keeps the length, so the length cannot give the change away.
    std::string changed = document;
    changed.back() = '2';
    EXPECT_FALSE(publish::open_signed(changed, key.public_key()));
    EXPECT_FALSE(publish::open_signed(document, test_key(2).public_key()));
    // The first 64 bytes are the signature alone, with no message after it.
    EXPECT_FALSE(publish::open_signed(document.substr(0, 64), key.public_key()));
}

TEST(Keys, PublicKeyTextMustBe32Bytes) {
    EXPECT_TRUE(publish::parse_public_key(test_key_hex()));
    // 62 digits make 31 whole bytes, 63 leave half a byte, and 64 letters g have the right length
    // but are not hexadecimal.
    EXPECT_FALSE(publish::parse_public_key(std::string(62, 'a')));
    EXPECT_FALSE(publish::parse_public_key(std::string(63, 'a')));
    EXPECT_FALSE(publish::parse_public_key(std::string(64, 'g')));
}

} // namespace
} // namespace talvenor::test
