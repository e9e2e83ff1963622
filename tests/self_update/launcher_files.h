/*
 * Builds a launcher release in memory. A manifest text names a version and the digest of an
 * archive, ServerKey signs it, and make_bundle() joins the signed manifest and the archive into
 * the layout of the staged file. signed_for() suits tests that offer a release over HTTP, while
 * bundle_for() wraps the same signed bytes for tests that put a release on disk.
 */
#pragma once
// Launcher files made in the test: a fixed-seed server key, signed
// manifests, ZIP archives written with libzip and staged launcher files.

#include <zip.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/sha256.h"
#include "lib/catalogue/feed.h"
#include "support/signing.h"

namespace talvenor::test {

// The same byte gives the same seed on every run. Another byte, as in ServerKey other(9), makes a
// key whose signatures the default key has to refuse.
struct ServerKey : Signer {
    explicit ServerKey(std::uint8_t seed_byte = 7) : Signer(seed_of(seed_byte)) {}
    Feed::Key key() const { return public_key(); }
    std::string hex() const { return key_hex(); }

private:
    static Seed seed_of(std::uint8_t byte) {
        Seed seed;
        seed.fill(byte);
        return seed;
    }
};

// Neither argument is escaped or checked, so malformed versions and digests pass through for the
// refusal tests. Keep the member order and spacing: a manifest test overwrites the "v1" at offset
// 27.
inline std::string manifest_json(std::string_view version, std::string_view linux_hash) {
    return "{\"kind\":\"talvenor-launcher-v1\",\"version\":\"" + std::string(version) +
           "\",\"archives\":{\"linux\":\"" + std::string(linux_hash) + "\"}}";
}

struct ZipEntry {
    ZipEntry(std::string name, std::string content, zip_int32_t method = ZIP_CM_DEFLATE,
             std::optional<zip_uint32_t> mode = std::nullopt, zip_uint8_t system = ZIP_OPSYS_UNIX,
             bool directory = false)
        : name(std::move(name)), content(std::move(content)), method(method), mode(mode), system(system),
          directory(directory) {}

    std::string name;
    std::string content;
    zip_int32_t method = ZIP_CM_DEFLATE;
    // Upper 16 bits of the external attributes under the given system.
    std::optional<zip_uint32_t> mode;
    zip_uint8_t system = ZIP_OPSYS_UNIX;
    bool directory = false;
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) throw std::runtime_error("zip buffer");
    // Closing the archive gives up its reference to the source. This extra one keeps the buffer
    // alive so the finished bytes can be read back below.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip open");
    for (const auto& entry : entries) {
        zip_int64_t index;
        if (entry.directory) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The 0 leaves the bytes owned by the entry. libzip reads them only in zip_close(), so
            // the entries must stay unchanged until then.
            zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
            if (index >= 0) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.method, 1);
        }
        if (index < 0) throw std::runtime_error(zip_strerror(archive));
        // Without a mode the entry keeps libzip's default attributes. A mode of 0100755 is 0x81ED
        // and is stored as 0x81ED0000.
        if (entry.mode)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, entry.system,
                                             *entry.mode << 16);
    }
    if (zip_close(archive) != 0) throw std::runtime_error(zip_strerror(archive));

    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    std::string out(static_cast<std::size_t>(zip_source_tell(buffer)), '\0');
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return out;
}

// An archive holding only the launcher executable.
inline std::string launcher_zip(std::string_view executable) {
    return make_zip({{"talvenor-launcher", std::string(executable), ZIP_CM_DEFLATE, 0100755}});
}

// Most significant byte first: 65537 is 0x00010001 and gives the bytes 00 01 00 01.
inline std::string big_endian(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
    return out;
}

// Only the signed manifest has a length in front of it; the archive is whatever follows, up to the
// end of the file.
inline std::string make_bundle(std::string_view signed_manifest, std::string_view archive) {
    return big_endian(static_cast<std::uint32_t>(signed_manifest.size())) + std::string(signed_manifest) +
           std::string(archive);
}

// A signed manifest of `version` for `archive`, and the staged file of both.
inline std::string signed_for(const ServerKey& key, std::string_view version, std::string_view archive) {
    return key.sign(manifest_json(version, digest(archive)));
}
inline std::string bundle_for(const ServerKey& key, std::string_view version, std::string_view archive) {
    return make_bundle(signed_for(key, version, archive), archive);
}

} // namespace talvenor::test
