/*
 * Checks verified(), which turns a public key and signed bytes into a Manifest or an error. Most
 * cases sign their JSON properly, so that a refusal comes from the reader or the manifest rules; a
 * separate test breaks the size and the signature to show that these are checked first. Errors are
 * compared by the start of their text, so changing a message or the order of the checks shows up
 * here.
 */
#include "self_update/manifest.h"

#include <gtest/gtest.h>

#include "launcher_files.h"
#include "lib/catalogue/version.h"

namespace talvenor::self_update {
namespace {

using test::ServerKey;

// 64 hex digits, the length of a SHA-256 digest. No archive belongs to it, as verified() sees only
// the manifest.
const std::string HASH(64, 'a');

// Success gives an empty text, so a manifest accepted by mistake fails the comparison with any
// non-empty message.
std::string error_text(const Result<Manifest>& result) { return result ? "" : result.error().text(); }

TEST(Verified, ReadsTheObjectAndTheArrayForm) {
    ServerKey key;
    struct Case {
        const char* name;
        std::string json;
    };
    // The array form gives kind, version and archives by position, while the object form takes its
    // members in any order. The digest "zz" for another platform is not hex and still does no
    // harm, because only the linux entry is checked.
    const Case cases[] = {
        {"object", test::manifest_json("0.2.0", HASH)},
        {"array", "[\"talvenor-launcher-v1\",\"0.2.0\",{\"linux\":\"" + HASH + "\"}]"},
        {"other platforms ignored", "{\"archives\":{\"mac\":\"zz\",\"linux\":\"" + HASH +
                                        "\"},\"version\":\"0.2.0\",\"kind\":\"talvenor-launcher-v1\"}"},
        {"uppercase digest", test::manifest_json("0.2.0", std::string(64, 'A'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = verified(key.key(), key.sign(c.json));
        EXPECT_TRUE(manifest) << manifest.error().text();
        if (!manifest) continue;
        EXPECT_EQ(manifest->kind, "talvenor-launcher-v1");
        EXPECT_EQ(manifest->version, "0.2.0");
        // Only the length is compared, since one row has its digest in uppercase.
        EXPECT_EQ(manifest->archives.at("linux").size(), 64u);
    }
}

TEST(Verified, RefusesWhatTheReaderAndTheRulesDoNotAllow) {
    ServerKey key;
    std::string linux_entry = "{\"linux\":\"" + HASH + "\"}";
    struct Case {
        const char* name;
        std::string json;
        std::string error; // the start of the error text
    };
    // The first rows fail while the JSON is read into a record, the later ones on the values in
    // it. Texts of number() and hex_decode() are taken from those functions, so the rows follow
    // their wording. In the last row 62 digits decode without error but give 31 bytes, one short
    // of a digest.
    const Case cases[] = {
        {"unknown member",
         "{\"kind\":\"talvenor-launcher-v1\",\"version\":\"0.2.0\",\"archives\":" + linux_entry + ",\"x\":1}",
         "unknown field `x`, expected one of `kind`, `version`, `archives` at line 1 column"},
        {"repeated member", "{\"kind\":\"a\",\"kind\":\"b\"}", "duplicate field `kind`"},
        {"missing member", "{\"kind\":\"talvenor-launcher-v1\",\"version\":\"0.2.0\"}", "missing field `archives`"},
        {"number for a text", "{\"kind\":\"talvenor-launcher-v1\",\"version\":1,\"archives\":" + linux_entry + "}",
         "`version`: invalid type: integer `1`, expected a string"},
        {"array for archives", "[\"talvenor-launcher-v1\",\"0.2.0\",[]]",
         "`archives`: invalid type: sequence, expected a map"},
        {"number in archives", "[\"talvenor-launcher-v1\",\"0.2.0\",{\"linux\":5}]",
         "`archives`: invalid type: integer `5`, expected a string"},
        {"short array", "[\"talvenor-launcher-v1\",\"0.2.0\"]",
         "invalid length 2, expected struct Manifest with 3 elements"},
        {"long array", "[\"talvenor-launcher-v1\",\"0.2.0\"," + linux_entry + ",1]",
         "invalid length 4, expected struct Manifest with 3 elements"},
        {"not a record", "\"talvenor\"", "invalid type: string \"talvenor\", expected struct Manifest"},
        {"broken JSON", "{\"kind\":", "[json.exception.parse_error"},
        {"other format", test::manifest_json("0.2.0", HASH).replace(27, 2, "v2"), "Неизвестный формат обновления"},
        {"bad version", test::manifest_json("0.2", HASH), number("0.2").error().text()},
        {"no linux entry", "{\"kind\":\"talvenor-launcher-v1\",\"version\":\"0.2.0\",\"archives\":{}}",
         "Нет версии для этой ОС"},
        {"odd digits", test::manifest_json("0.2.0", "abc"), hex_decode("abc").error().text()},
        {"not a hex digit", test::manifest_json("0.2.0", std::string(63, 'a') + "g"),
         hex_decode(std::string(63, 'a') + "g").error().text()},
        {"short digest", test::manifest_json("0.2.0", std::string(62, 'a')), "Ошибка контрольной суммы"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = error_text(verified(key.key(), key.sign(c.json)));
        EXPECT_TRUE(text.starts_with(c.error)) << text;
    }
}

TEST(Verified, ChecksSizeAndSignatureBeforeReading) {
    ServerKey key;
    ServerKey other(9);
    std::string good = key.sign(test::manifest_json("0.2.0", HASH));

    std::string tampered = good;
    // The signature fills bytes 0 to 63, so byte 70 is offset 6 of the JSON, the quote that closes
    // "kind". The change breaks the JSON as well, yet the signature error is expected, which shows
    // that nothing is parsed before the signature holds.
    tampered[70] ^= 1;
    // S + L: the same signature in a non-canonical form, which a strict
    // verifier refuses.
    std::string malleable = good;
    const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    // S is in bytes 32 to 63 of the signature, lowest byte first, so the addition carries upwards:
    // 0xed + 0x20 is 0x10d, which stores 0x0d and carries 1. S is below L, so the sum fits in the
    // 32 bytes and no carry is lost at the end.
    for (int i = 0; i < 32; ++i) {
        unsigned sum = static_cast<unsigned char>(malleable[32 + i]) + order[i] + carry;
        malleable[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // The row with one byte too many is 65537 bytes long and correctly signed, so its size alone
    // is the reason for the refusal.
    const Case cases[] = {
        {"signature only", std::string(64, 's'), "Неверный размер подписи"},
        {"one byte too many", key.sign(std::string(65536 - 64 + 1, ' ')), "Неверный размер подписи"},
        {"changed manifest", tampered, "Неверная подпись лаунчера: Ed25519 signature verification failed"},
        {"other key", other.sign(test::manifest_json("0.2.0", HASH)),
         "Неверная подпись лаунчера: Ed25519 signature verification failed"},
        {"non-canonical S", malleable, "Неверная подпись лаунчера: Ed25519 signature verification failed"},
        // Signed garbage passes the signature and fails only when read.
        {"signed garbage", key.sign("x"), "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = error_text(verified(key.key(), c.bytes));
        EXPECT_TRUE(text.starts_with(c.error)) << text;
    }
}

// The accepted side of the size limit. The ASSERT also confirms that signing adds exactly 64
// bytes, on which the padding relies.
TEST(Verified, AcceptsTheLargestSignedManifest) {
    ServerKey key;
    std::string json = test::manifest_json("0.2.0", HASH);
    json.resize(65536 - 64, ' ');
    std::string bytes = key.sign(json);
    ASSERT_EQ(bytes.size(), 65536u);
    EXPECT_TRUE(verified(key.key(), bytes));
}

} // namespace
} // namespace talvenor::self_update
