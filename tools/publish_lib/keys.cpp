#include "publish_lib/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "base/fd.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/random.h"

namespace talvenor::publish {

namespace fs = std::filesystem;

namespace {

// The first line of a key file names what it is, so that a secret key pasted
// where a public key belongs is recognised instead of silently misused.
constexpr std::string_view KEY_FILE_HEADER = "talvenor-publish ed25519 secret key\n";

// Bytes beyond this are no key file's; the read stops there.
constexpr std::size_t MAX_KEY_FILE = 4096;

// A string whose bytes are wiped when it goes away.
struct WipedString {
    std::string text;
    ~WipedString() { wipe_secret(text.data(), text.size()); }
};

// A seed's bytes, wiped when they go away.
struct WipedSeed {
    std::array<std::uint8_t, ED25519_SEED_SIZE> bytes{};
    ~WipedSeed() { wipe_secret(bytes.data(), bytes.size()); }
};

} // namespace

Result<SecretKey> SecretKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    return SecretKey(TRY(Ed25519SigningKey::from_seed(seed)));
}

Result<SecretKey> SecretKey::load(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        int code = errno;
        return Error::from_errno("cannot open secret key " + path.string(), code);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        int code = errno;
        return Error::from_errno("cannot read secret key " + path.string(), code);
    }
    if (!S_ISREG(info.st_mode)) return Error("secret key " + path.string() + " is not a regular file");
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return Error("secret key " + path.string() + " has mode " + mode +
                     ", which lets other users read it; run chmod 600 on it");
    }
    WipedString text;
    std::array<std::uint8_t, 256> buffer{};
    text.text.reserve(MAX_KEY_FILE + buffer.size()); // no reallocation leaves a copy behind
    while (text.text.size() < MAX_KEY_FILE) {
        auto n = read_some(fd.get(), buffer);
        if (!n) {
            wipe_secret(buffer.data(), buffer.size());
            return Error("cannot read secret key " + path.string(), std::move(n).error());
        }
        if (*n == 0) break;
        text.text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    wipe_secret(buffer.data(), buffer.size());
    fd = Fd();

    std::string_view body = text.text;
    if (!body.starts_with(KEY_FILE_HEADER))
        return Error("secret key " + path.string() + " is not a talvenor-publish key file");
    body.remove_prefix(KEY_FILE_HEADER.size());
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    auto seed = hex_decode(body);
    if (!seed || seed->size() != ED25519_SEED_SIZE) {
        if (seed) wipe_secret(seed->data(), seed->size());
        return Error("secret key " + path.string() + " is damaged");
    }
    auto key = from_seed(std::span<const std::uint8_t, ED25519_SEED_SIZE>(seed->data(), ED25519_SEED_SIZE));
    wipe_secret(seed->data(), seed->size());
    return key;
}

Result<std::string> create_key_file(const fs::path& path) {
    WipedSeed seed;
    TRY(random_bytes(seed.bytes));
    PublicKey public_key = TRY(SecretKey::from_seed(seed.bytes)).public_key();
    WipedString text;
    {
        WipedString hex{hex_encode(seed.bytes)};
        text.text.reserve(KEY_FILE_HEADER.size() + hex.text.size() + 1);
        text.text.append(KEY_FILE_HEADER).append(hex.text).append("\n");
    }

    // O_EXCL refuses to replace an existing key: losing the old secret would
    // lock every installed launcher out of future releases.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        int code = errno;
        if (code == EEXIST) return Error(path.string() + " already exists; refusing to overwrite a key");
        return Error::from_errno("cannot create " + path.string(), code);
    }
    // A key file that was not written whole is no key: it goes.
    auto fail = [&](const char* what, Error error) -> Result<std::string> {
        fd = Fd();
        ::unlink(path.c_str());
        return Error(what + (" " + path.string()), std::move(error));
    };
    // The umask may only have narrowed the mode; make it exactly owner-only.
    if (::fchmod(fd.get(), 0600) != 0) return fail("cannot set the mode of", Error::from_errno(errno));
    if (auto written = write_all(fd.get(), text.text); !written) return fail("cannot write", written.error());
    if (::fsync(fd.get()) != 0) return fail("cannot flush", Error::from_errno(errno));
    if (auto closed = fd.close(); !closed) return fail("cannot write", closed.error());
    return public_key_hex(public_key);
}

Result<PublicKey> parse_public_key(std::string_view hex) {
    auto bytes = context(hex_decode(hex), "bad public key");
    if (!bytes) return std::move(bytes).error();
    if (bytes->size() != 32) return Error("bad public key: expected 64 hexadecimal characters");
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::string public_key_hex(const PublicKey& key) { return hex_encode(key); }

Result<std::string_view> open_signed(std::string_view document, const PublicKey& key) {
    if (document.size() <= ED25519_SIGNATURE_SIZE) return Error("signed document too short");
    std::string_view message = document.substr(ED25519_SIGNATURE_SIZE);
    if (!ed25519_verify(key, document.substr(0, ED25519_SIGNATURE_SIZE), message))
        return Error("signature does not verify with the public key");
    return message;
}

} // namespace talvenor::publish
