#include "lib/feed.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "build_config.h"
#include "lib/hex.h"
#include "lib/url.h"

namespace talvenor {
namespace {

constexpr std::size_t SIGNATURE_SIZE = crypto_sign_BYTES;

Result<void> sodium() {
    static std::once_flag once;
    static int status = -1;
    std::call_once(once, [] { status = sodium_init(); });
    if (status < 0) return Error("The Ed25519 verifier could not start");
    return {};
}

bool is_channel(std::string_view channel) { return channel == "beta" || channel == "stable"; }

bool is_platform(std::string_view platform) {
    return platform == "linux" || platform == "windows" || platform == "mac";
}

// Whether the 32 bytes decode to a point of the curve. Adding the neutral
// element goes through libsodium's decoding and nothing else, so small-order
// keys pass here and are refused by the strict verification instead.
bool is_point(const Feed::Key& key) {
    unsigned char identity[crypto_core_ed25519_BYTES] = {1};
    unsigned char sum[crypto_core_ed25519_BYTES];
    return crypto_core_ed25519_add(sum, key.data(), identity) == 0;
}

} // namespace

Feed::Feed(std::string base, HttpClient http, Key key, FeedOptions options)
    : base_(std::move(base)), http_(std::move(http)), key_(key), options_(std::move(options)) {}

Result<Feed> Feed::create(std::string_view base, std::string_view key, FeedOptions options) {
    auto url = TRY(Url::parse(base));
    std::string scheme = url.scheme();
    if (scheme != "https" && !(scheme == "http" && url.host() == "127.0.0.1"))
        return Error("Требуется HTTPS");

    auto bytes = TRY(hex_decode(key));
    if (bytes.size() != 32) return Error("Ошибка ключа");
    Key decoded;
    std::memcpy(decoded.data(), bytes.data(), decoded.size());
    TRY(sodium());
    if (!is_point(decoded)) return Error("Ed25519 public key is not a valid point encoding");

    auto http = TRY(HttpClient::create(options.http));

    std::string trimmed(base);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    return Feed(std::move(trimmed), std::move(http), decoded, std::move(options));
}

Result<void> Feed::verify(std::string_view signature, std::string_view message) const {
    TRY(sodium());
    if (signature.size() != SIGNATURE_SIZE) return Error("Ed25519 signature must be 64 bytes");
    // libsodium's detached verification is the strict form: it refuses a
    // non-canonical S, small-order R and keys, and compares R byte for byte.
    int status = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                             reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), key_.data());
    if (status != 0) return Error("Ed25519 signature verification failed");
    return {};
}

Result<Release> Feed::latest(std::string_view platform, std::string_view channel) {
    if (!is_channel(channel)) return Error("Неизвестный канал");
    if (!is_platform(platform)) return Error("Неизвестная платформа");

    HttpRequest request;
    request.url = base_ + "/" + std::string(channel) + "-" + std::string(platform) + ".signed";
    request.timeout = options_.catalogue_timeout;
    auto response = TRY(http_.send(std::move(request)));
    TRY(response.check_status());
    std::string body = TRY(response.read_all(MAX_CATALOGUE_SIZE));

    if (body.size() <= SIGNATURE_SIZE) return Error("Пустой выпуск");
    std::string_view document(body);
    auto verified = verify(document.substr(0, SIGNATURE_SIZE), document.substr(SIGNATURE_SIZE));
    if (!verified) return Error("Неверная подпись обновления", std::move(verified).error());

    auto release = TRY(Release::read(document.substr(SIGNATURE_SIZE)));
    TRY(release.validate(platform, channel));
    return release;
}

Result<HttpResponse> Feed::fetch(const Chunk& object, std::uint64_t from, std::uint64_t to) {
    if (!(from < to && to <= object.size))
        return Error("Byte range " + std::to_string(from) + "-" + std::to_string(to) +
                     " lies outside object " + object.hash);

    bool whole = from == 0 && to == object.size;
    HttpRequest request;
    request.url = base_ + "/objects/" + object.hash;
    if (!whole)
        request.headers.emplace_back("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to - 1));
    auto response = TRY(http_.send(std::move(request)));
    TRY(response.check_status());

    if (whole) {
        if (response.status() != 200) return Error("Ошибка загрузки");
    } else {
        std::string expected = "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                               std::to_string(object.size);
        auto range = response.header("Content-Range");
        if (response.status() != 206 || !range || *range != expected)
            return Error("Сервер не поддерживает докачку");
    }
    response.limit(to - from);
    return response;
}

Result<std::optional<Feed>> feed() {
    if (std::string_view(build::SERVER_URL).empty()) return std::optional<Feed>();
    auto created = TRY(Feed::create(build::SERVER_URL, build::SERVER_KEY));
    return std::optional<Feed>(std::move(created));
}

} // namespace talvenor
