/*
 * Fetches signed release catalogues and the objects they refer to from one server, under one
 * Ed25519 key fixed when the feed is created. A catalogue passes through a time-bounded download,
 * the signature check, parsing and validation, in that order, so unverified bytes never reach the
 * parser. For objects, one function builds the request and another judges the answer; both must be
 * given the same byte range. A fetched object is returned with its body still unread, after only
 * its status and range have been checked.
 */
#include "lib/feed.h"

#include <sodium.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include "build_config.h"
#include "lib/hex.h"
#include "lib/http_setup.h"
#include "lib/url.h"

namespace talvenor {
namespace {

constexpr std::size_t SIGNATURE_SIZE = crypto_sign_BYTES;

// Concurrent first callers wait for a single sodium_init, and the stored status makes a failed
// start fail every later call too. sodium_init returns 1 when the library is already running, so
// only negative values count as failure.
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
    // The neutral point has y = 1, encoded little-endian: a first byte of 1 and 31 zeros.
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
    // Must precede the copy, which reads a fixed number of bytes whatever the decoded length.
    if (bytes.size() != 32) return Error("Ошибка ключа");
    Key decoded;
    std::memcpy(decoded.data(), bytes.data(), decoded.size());
    TRY(sodium());
    if (!is_point(decoded)) return Error("Ed25519 public key is not a valid point encoding");

    auto http = TRY(HttpClient::create(options.http));

    // Request paths add their own slash, so a base ending in "/game//" is stored ending in
    // "/game".
    std::string trimmed(base);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    return Feed(std::move(trimmed), std::move(http), decoded, std::move(options));
}

Result<void> Feed::verify(std::string_view signature, std::string_view message) const {
    TRY(sodium());
    // libsodium receives the signature as a bare pointer and reads 64 bytes from it, so a shorter
    // one must stop here.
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
    // Taken before sending, so connecting and waiting for headers use up the same time budget as
    // the body.
    auto started = std::chrono::steady_clock::now();
    auto response = TRY(http_.send(std::move(request)));
    TRY(response.check_status());
    // A mirror that sends a few bytes a second passes the floor rate and
    // would hold the check for hours, so the whole exchange has a bound.
    std::uint64_t length = MAX_CATALOGUE_SIZE;
    // The header can only shorten the deadline: a missing, malformed or overflowing value keeps
    // the maximum, and a larger one is clamped to it.
    if (auto announced = response.header("Content-Length")) {
        std::uint64_t parsed = 0;
        auto [end, error] = std::from_chars(announced->data(), announced->data() + announced->size(), parsed);
        if (error == std::errc() && end == announced->data() + announced->size())
            length = std::min<std::uint64_t>(parsed, MAX_CATALOGUE_SIZE);
    }
    // A body three times CATALOGUE_FLOOR_RATE long adds 3000 ms to the base timeout;
    // catalogue_limit caps the sum.
    auto allowed = options_.catalogue_timeout + std::chrono::milliseconds(length * 1000 / CATALOGUE_FLOOR_RATE);
    response.finish_by(started + std::min(allowed, options_.catalogue_limit));
    std::string body = TRY(response.read_all(MAX_CATALOGUE_SIZE));

    // Exactly 64 bytes would be a signature over an empty message, so at least 65 are needed.
    if (body.size() <= SIGNATURE_SIZE) return Error("Пустой выпуск");
    std::string_view document(body);
    auto verified = verify(document.substr(0, SIGNATURE_SIZE), document.substr(SIGNATURE_SIZE));
    if (!verified) return Error("Неверная подпись обновления", std::move(verified).error());

    auto release = TRY(Release::read(document.substr(SIGNATURE_SIZE)));
    // The signature does not show which catalogue was asked for, so the requested platform and
    // channel are checked against the release.
    TRY(release.validate(platform, channel));
    return release;
}

Result<HttpRequest> Feed::object_request(const Chunk& object, std::uint64_t from, std::uint64_t to) const {
    // The range is half-open, so an empty one is refused, and with it every range of a zero-sized
    // object.
    if (!(from < to && to <= object.size))
        return Error("Byte range " + std::to_string(from) + "-" + std::to_string(to) +
                     " lies outside object " + object.hash);
    HttpRequest request;
    request.url = base_ + "/objects/" + object.hash;
    // HTTP ranges include their last byte: from 100 to 200 is sent as "bytes=100-199". A whole
    // object is requested without the header.
    if (!(from == 0 && to == object.size))
        request.headers.emplace_back("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to - 1));
    request.timeout = options_.object_window;
    request.floor_rate = options_.object_floor_rate;
    return request;
}

Result<void> Feed::check_object_response(const Chunk& object, std::uint64_t from, std::uint64_t to, int status,
                                         const Transfers::Headers& headers, const std::string& url) {
    TRY(detail::check_http_status(status, url));
    if (from == 0 && to == object.size) {
        // A server that ignores Range answers 200 with the whole object, whose first bytes would
        // be mistaken for those at `from`. Hence a partial request accepts only 206 with the exact
        // range and total, such as "bytes 100-199/1000".
        if (status != 200) return Error("Ошибка загрузки");
        return {};
    }
    std::string expected =
        "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" + std::to_string(object.size);
    auto range = detail::find_header(headers, "Content-Range");
    if (status != 206 || !range || *range != expected) return Error("Сервер не поддерживает докачку");
    return {};
}

Result<Transfers> Feed::transfers(std::size_t connections) const {
    return Transfers::create(TransferOptions{options_.http, connections});
}

Result<HttpResponse> Feed::fetch(const Chunk& object, std::uint64_t from, std::uint64_t to) {
    HttpRequest request = TRY(object_request(object, from, to));
    // Copied first because sending moves the request away, while the check still needs the
    // address.
    std::string url = request.url;
    auto response = TRY(http_.send(std::move(request)));
    TRY(check_object_response(object, from, to, response.status(), response.headers(), url));
    response.limit(to - from);
    return response;
}

// An empty optional means no server is configured, which is not an error; a bad address or key is.
Result<std::optional<Feed>> feed() {
    if (std::string_view(build::SERVER_URL).empty()) return std::optional<Feed>();
    auto created = TRY(Feed::create(build::SERVER_URL, build::SERVER_KEY));
    return std::optional<Feed>(std::move(created));
}

} // namespace talvenor
