// The strict reader of the launcher manifest, and the signature check that
// comes before it.

#include "self_update/manifest.h"

#include "base/hex.h"
#include "base/record_reader.h"
#include "base/signature.h"
#include "build_config.h"
#include "lib/catalogue/version.h"

namespace talvenor::self_update {
namespace {

// Exactly the three members, each required; any other key is an error.
constexpr record::Field MANIFEST_FIELDS[] = {
    {"kind", record::Type::text},
    {"version", record::Type::text},
    {"archives", record::Type::text_map},
};
constexpr record::Schema MANIFEST = {"Manifest", MANIFEST_FIELDS, record::Form::object_or_array,
                                     record::Unknown::refused};

// Receives the values from record::read and puts them into the caller's Manifest. The field number
// is the position in MANIFEST_FIELDS: 0 is the kind, 1 the version, and the archives come through
// entry().
class ManifestSink final : public record::Sink {
public:
    explicit ManifestSink(Manifest& manifest) : manifest_(manifest) {}
    void text(std::size_t field, std::string&& value) override {
        (field == 0 ? manifest_.kind : manifest_.version) = std::move(value);
    }
    // A platform named twice keeps its last entry.
    void entry(std::size_t, std::string&& key, std::string&& value) override {
        manifest_.archives.insert_or_assign(std::move(key), std::move(value));
    }

private:
    // Must outlive the sink, so parse_manifest declares the manifest first.
    Manifest& manifest_;
};

} // namespace

Result<Manifest> parse_manifest(std::string_view json) {
    Manifest manifest;
    ManifestSink sink(manifest);
    TRY(record::read(json, MANIFEST, sink));
    return manifest;
}

// The JSON reader sees only bytes that the key has signed. A manifest returned from here has an
// entry for this platform, so callers can use archives.at(build::PLATFORM) without a check of
// their own.
Result<Manifest> verified(const Feed::Key& key, std::string_view signed_bytes) {
    // At least one byte must follow the signature: 64 bytes in all are refused, 65 go on to the
    // signature check.
    if (signed_bytes.size() <= ED25519_SIGNATURE_SIZE || signed_bytes.size() > MAX_SIGNED_SIZE)
        return Error("Неверный размер подписи");
    std::string_view text = signed_bytes.substr(ED25519_SIGNATURE_SIZE);
    auto signature = ed25519_verify(key, signed_bytes.substr(0, ED25519_SIGNATURE_SIZE), text);
    if (!signature) return Error("Неверная подпись лаунчера", std::move(signature).error());

    Manifest manifest = TRY(parse_manifest(text));
    if (manifest.kind != "talvenor-launcher-v1") return Error("Неизвестный формат обновления");
    // Called for its error alone; the parsed number is dropped.
    TRY(number(manifest.version));
    auto entry = manifest.archives.find(build::PLATFORM);
    if (entry == manifest.archives.end()) return Error("Нет версии для этой ОС");
    auto hash = TRY(hex_decode(entry->second));
    // A SHA-256 is 32 bytes, so 64 hex digits. Entries of other platforms are not looked at.
    if (hash.size() != 32) return Error("Ошибка контрольной суммы");
    return manifest;
}

} // namespace talvenor::self_update
