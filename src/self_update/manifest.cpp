// The strict reader of the launcher manifest on nlohmann/json's SAX parser,
// and the signature check that comes before it.

#include "self_update/manifest.h"

#include <sodium.h>

#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/hex.h"
#include "lib/json_text.h"
#include "lib/version.h"

namespace talvenor::self_update {
namespace {

constexpr std::size_t SIGNATURE_SIZE = crypto_sign_BYTES;
constexpr const char* FIELDS[] = {"kind", "version", "archives"};
constexpr int FIELD_COUNT = 3;
constexpr int ARCHIVES = 2;

// Depth 0 is the top-level value, depth 1 the manifest's members, depth 2
// the entries of "archives" (the only nested value that is accepted).
class Reader : public nlohmann::json_sax<nlohmann::json> {
public:
    Reader(std::string_view text, Manifest& manifest) : text_(text), reached_(text.data()), manifest_(manifest) {}

    json::CountingIterator begin() { return {text_.data(), &reached_}; }
    json::CountingIterator end() { return {text_.data() + text_.size(), &reached_}; }
    std::optional<Error>& error() { return error_; }

    bool null() override { return scalar("null"); }
    bool boolean(bool value) override { return scalar(json::found_boolean(value)); }
    bool number_integer(number_integer_t value) override { return scalar(json::found_integer(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(json::found_unsigned(value)); }
    bool number_float(number_float_t, const string_t& text) override { return scalar(json::found_float(text)); }
    bool binary(binary_t&) override { return scalar("bytes"); }

    bool string(string_t& value) override {
        if (depth_ == 2) {
            manifest_.archives[entry_] = std::move(value);
            return true;
        }
        if (depth_ == 0) return fail("invalid type: " + json::found_string(value) + ", expected struct Manifest");
        if (!next_field()) return false;
        if (field_ == ARCHIVES) return mismatch(json::found_string(value));
        (field_ == 0 ? manifest_.kind : manifest_.version) = std::move(value);
        return true;
    }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (depth_ == 2) {
            entry_ = std::move(name);
            return true;
        }
        for (int i = 0; i < FIELD_COUNT; ++i) {
            if (name != FIELDS[i]) continue;
            if (seen_ & (1u << i)) return fail("duplicate field `" + name + "`");
            seen_ |= 1u << i;
            field_ = i;
            return true;
        }
        return fail("unknown field `" + name + "`, expected one of `kind`, `version`, `archives`");
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (!error_) error_ = Error(ex.what());
        return false;
    }

private:
    // In the array form the position names the member; in the object form
    // the key has already done so.
    bool next_field() {
        if (!array_form_) return true;
        if (count_ >= FIELD_COUNT)
            return fail("invalid length " + std::to_string(count_ + 1) + ", expected struct Manifest with 3 elements");
        field_ = count_++;
        return true;
    }

    bool scalar(const std::string& found) {
        if (depth_ == 0) return fail("invalid type: " + found + ", expected struct Manifest");
        if (depth_ == 2) return fail("`archives`: invalid type: " + found + ", expected a string");
        if (!next_field()) return false;
        return mismatch(found);
    }

    bool open(bool array) {
        const char* found = array ? "sequence" : "map";
        if (depth_ == 0) {
            array_form_ = array;
            depth_ = 1;
            return true;
        }
        if (depth_ == 2) return fail(std::string("`archives`: invalid type: ") + found + ", expected a string");
        if (!next_field()) return false;
        if (field_ != ARCHIVES || array) return mismatch(found);
        depth_ = 2;
        return true;
    }

    bool close() {
        if (depth_-- == 2) return true;
        if (array_form_) {
            if (count_ != FIELD_COUNT)
                return fail("invalid length " + std::to_string(count_) + ", expected struct Manifest with 3 elements");
            return true;
        }
        for (int i = 0; i < FIELD_COUNT; ++i)
            if (!(seen_ & (1u << i))) return fail(std::string("missing field `") + FIELDS[i] + "`");
        return true;
    }

    bool mismatch(const std::string& found) {
        const char* wanted = field_ == ARCHIVES ? "a map" : "a string";
        return fail(std::string("`") + FIELDS[field_] + "`: invalid type: " + found + ", expected " + wanted);
    }

    bool fail(std::string message) {
        // The parser has read one byte past the token that ended here.
        std::size_t offset = static_cast<std::size_t>(reached_ - text_.data());
        error_ = Error(message + json::position(text_, offset == 0 ? 0 : offset - 1));
        return false;
    }

    std::string_view text_;
    const char* reached_;
    Manifest& manifest_;
    std::optional<Error> error_;
    int depth_ = 0;
    bool array_form_ = false;
    int field_ = -1;
    int count_ = 0;
    unsigned seen_ = 0;
    std::string entry_;
};

Result<void> check_signature(const Feed::Key& key, std::string_view signature, std::string_view message) {
    if (sodium_init() < 0) return Error("The Ed25519 verifier could not start");
    // libsodium's detached verification is the strict form: canonical S,
    // no small-order R or key, R compared byte for byte.
    int status = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                             reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), key.data());
    if (status != 0) return Error("Ed25519 signature verification failed");
    return {};
}

} // namespace

Result<Manifest> parse_manifest(std::string_view json) {
    Manifest manifest;
    Reader reader(json, manifest);
    bool ok = nlohmann::json::sax_parse(reader.begin(), reader.end(), &reader);
    if (reader.error()) return *reader.error();
    if (!ok) return Error("invalid JSON");
    return manifest;
}

Result<Manifest> verified(const Feed::Key& key, std::string_view signed_bytes) {
    if (signed_bytes.size() <= SIGNATURE_SIZE || signed_bytes.size() > MAX_SIGNED_SIZE)
        return Error("Неверный размер подписи");
    std::string_view text = signed_bytes.substr(SIGNATURE_SIZE);
    auto signature = check_signature(key, signed_bytes.substr(0, SIGNATURE_SIZE), text);
    if (!signature) return Error("Неверная подпись лаунчера", std::move(signature).error());

    Manifest manifest = TRY(parse_manifest(text));
    if (manifest.kind != "talvenor-launcher-v1") return Error("Неизвестный формат обновления");
    TRY(number(manifest.version));
    auto linux_entry = manifest.archives.find("linux");
    if (linux_entry == manifest.archives.end()) return Error("Нет версии для этой ОС");
    auto hash = TRY(hex_decode(linux_entry->second));
    if (hash.size() != 32) return Error("Ошибка контрольной суммы");
    return manifest;
}

} // namespace talvenor::self_update
