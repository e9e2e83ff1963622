/*
 * Checks Ed25519 keys, signatures and verification against fixed vectors. Each row goes from hex
 * to raw bytes, through key creation and signing, and back to hex for an exact comparison. The
 * fresh signature is then handed to the verifier, so signing and verifying are also tested against
 * each other.
 */
#include "base/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"

namespace talvenor {
namespace {

// Bad hex records a failure and yields an empty string, so callers must check the length before
// they rely on it. EXPECT is used because ASSERT does not compile in a function that returns a
// value.
std::string bytes_of(std::string_view hex) {
    auto decoded = hex_decode(hex);
    EXPECT_TRUE(decoded) << hex;
    return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

// RFC 8032, section 7.1: the key pair of each seed and its signature, which
// Ed25519 makes the same every time.
TEST(Ed25519, SigningGivesTheStandardsKeysAndSignatures) {
    struct Case {
        const char* name;
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    const Case cases[] = {
        {"empty message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
         "24655141438e7a100b"},
        {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
         "eeb00d291612bb0c00"},
        {"two bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
         "8dc027beceea1ec40a"},
    };
    for (const Case& c : cases) {
        std::string seed = bytes_of(c.seed);
        // This has to stop the test before the next statement: a fixed-extent span built over a
        // shorter string would read past its end.
        ASSERT_EQ(seed.size(), ED25519_SEED_SIZE) << c.name;
        auto key = Ed25519SigningKey::from_seed(std::span<const std::uint8_t, ED25519_SEED_SIZE>(
            reinterpret_cast<const std::uint8_t*>(seed.data()), ED25519_SEED_SIZE));
        ASSERT_TRUE(key) << c.name << ": " << key.error().text();
        EXPECT_EQ(hex_encode(key->public_key()), c.public_key) << c.name;
        std::string message = bytes_of(c.message);
        Ed25519Signature signature = key->sign(message);
        EXPECT_EQ(hex_encode(signature), c.signature) << c.name;

        // A view into signature, not a copy, so it is valid only while signature lives, here until
        // the end of the loop pass.
        std::string_view signed_bytes(reinterpret_cast<const char*>(signature.data()), signature.size());
        EXPECT_TRUE(ed25519_verify(key->public_key(), signed_bytes, message)) << c.name;
        // One extra byte must break verification, which shows that the signature covers the whole
        // message and its length.
        EXPECT_FALSE(ed25519_verify(key->public_key(), signed_bytes, message + "x")) << c.name;
    }
}

} // namespace
} // namespace talvenor
