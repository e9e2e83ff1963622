/*
 * Creates, loads and uses Ed25519 keys through libsodium. A key file holds a header line and the
 * 32-byte seed in hexadecimal; create_key_file writes it, and SecretKey::load reads it and
 * rebuilds the pair through from_seed. A signed document is a 64-byte signature followed by the
 * message, which open_signed splits and verifies. The functions that may be first to need
 * libsodium call ready beforehand, and local buffers that held secret bytes are wiped after use.
 */
#include "publish_lib/keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/files.h"
#include "base/hex.h"

namespace talvenor::publish {

namespace fs = std::filesystem;

namespace {

// The first line of a key file names what it is, so that a secret key pasted
// where a public key belongs is recognised instead of silently misused.
constexpr std::string_view KEY_FILE_HEADER = "talvenor-publish ed25519 secret key\n";

// sodium_init returns 0 the first time and 1 when already initialised, so calling this repeatedly
// is harmless; only a negative result is a failure.
Result<void> ready() {
    if (sodium_init() < 0) return Error("libsodium failed to initialise");
    return {};
}

// A string whose bytes are wiped when it goes away.
struct WipedString {
    std::string text;
    ~WipedString() { sodium_memzero(text.data(), text.size()); }
};

} // namespace

// The arrays are copied, as a std::array has no storage to hand over, so the source has to be
// wiped here or a second copy of the secret would linger in it.
SecretKey::SecretKey(SecretKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

SecretKey::~SecretKey() { sodium_memzero(secret_.data(), secret_.size()); }

// Both ways to obtain a SecretKey end here, after ready has succeeded, which is why sign does not
// call ready itself.
Result<SecretKey> SecretKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    TRY(ready());
    SecretKey key;
    crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
    return key;
}

Result<SecretKey> SecretKey::load(const fs::path& path) {
    TRY(ready());
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use fstat on
    // the open descriptor, so they apply to the very file that is read, even if the path is
    // changed meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Error::from_errno("cannot open secret key " + path.string(), errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno.
        int code = errno;
        ::close(fd);
        return Error::from_errno("cannot read secret key " + path.string(), code);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return Error("secret key " + path.string() + " is not a regular file");
    }
    // Any group or other permission bit refuses the file: 0640 & 077 leaves 040, while 0600 & 077
    // leaves 0.
    if ((info.st_mode & 077) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return Error("secret key " + path.string() + " has mode " + mode +
                     ", which lets other users read it; run chmod 600 on it");
    }
    WipedString text;
    char buffer[256];
    text.text.reserve(4096 + sizeof buffer); // no reallocation leaves a copy behind
    // A read starts only below 4096 bytes and adds at most 256, so the text ends at 4351 bytes or
    // fewer and stays within the reserved capacity.
    while (text.text.size() < 4096) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            sodium_memzero(buffer, sizeof buffer);
            return Error::from_errno("cannot read secret key " + path.string(), code);
        }
        if (n == 0) break;
        text.text.append(buffer, static_cast<std::size_t>(n));
    }
    sodium_memzero(buffer, sizeof buffer);
    ::close(fd);

    std::string_view body = text.text;
    if (!body.starts_with(KEY_FILE_HEADER))
        return Error("secret key " + path.string() + " is not a talvenor-publish key file");
    body.remove_prefix(KEY_FILE_HEADER.size());
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    // The view still points into the wiped string, so text must live until decoding is done.
    // Trailing line ends are already gone; 64 hexadecimal characters give the 32 bytes required.
    auto seed = hex_decode(body);
    if (!seed || seed->size() != crypto_sign_SEEDBYTES) {
        if (seed) sodium_memzero(seed->data(), seed->size());
        return Error("secret key " + path.string() + " is damaged");
    }
    auto key = from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
    sodium_memzero(seed->data(), seed->size());
    return key;
}

// Ed25519 signatures are deterministic: the same key and message give the same 64 bytes. The
// length output is left null because that size is fixed.
std::array<std::uint8_t, 64> SecretKey::sign(std::string_view message) const {
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_.data());
    return signature;
}

Result<std::string> create_key_file(const fs::path& path) {
    TRY(ready());
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    PublicKey public_key{};
    randombytes_buf(seed.data(), seed.size());
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
    // Only the public half is needed from this derivation; the file stores the seed, from which
    // load derives the secret again.
    sodium_memzero(secret.data(), secret.size());
    WipedString hex{hex_encode(seed)};
    sodium_memzero(seed.data(), seed.size());
    WipedString text;
    // Reserving the exact length keeps the appends from reallocating and leaving an unwiped copy
    // of the seed text behind.
    text.text.reserve(KEY_FILE_HEADER.size() + hex.text.size() + 1);
    text.text.append(KEY_FILE_HEADER).append(hex.text).append("\n");

    // O_EXCL refuses to replace an existing key: losing the old secret would
    // lock every installed launcher out of future releases.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return Error(path.string() + " already exists; refusing to overwrite a key");
        return Error::from_errno("cannot create " + path.string(), errno);
    }
    // The error code is passed by value, so it is captured before close and unlink can change
    // errno. Removing the file also lets a later attempt pass O_EXCL.
    auto fail = [&](std::string what, int code) -> Result<std::string> {
        ::close(fd);
        ::unlink(path.c_str());
        return Error::from_errno(what + " " + path.string(), code);
    };
    // The umask may only have narrowed the mode; make it exactly owner-only.
    if (::fchmod(fd, 0600) != 0) return fail("cannot set the mode of", errno);
    if (auto written = write_all(fd, text.text); !written) {
        ::close(fd);
        ::unlink(path.c_str());
        return Error("cannot write " + path.string(), std::move(written).error());
    }
    if (::fsync(fd) != 0) return fail("cannot flush", errno);
    // Does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(path.c_str());
        return Error::from_errno("cannot write " + path.string(), code);
    }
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

// The result is a view into the document and is valid only as long as its bytes are. A document of
// exactly 64 bytes is refused too, since it would carry a signature over nothing.
Result<std::string_view> open_signed(std::string_view document, const PublicKey& key) {
    TRY(ready());
    if (document.size() <= 64) return Error("signed document too short");
    std::string_view message = document.substr(64);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(document.data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    key.data()) != 0)
        return Error("signature does not verify with the public key");
    return message;
}

} // namespace talvenor::publish
