#pragma once
// The client of the release server: its base address, one HTTP client and
// the server's Ed25519 key. It downloads and authenticates the signed
// catalogue of a channel and opens byte ranges of the objects that carry the
// game's blocks.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/signature.h"
#include "base/transfers.h"
#include "lib/catalogue/packed_release.h"
#include "lib/catalogue/release.h"

namespace talvenor {

// The most of a signed catalogue that is ever read; a longer body is cut and
// its signature then fails.
inline constexpr std::size_t MAX_CATALOGUE_SIZE = 16777216;

struct FeedOptions {
    HttpOptions http;
    // The catalogue's headers must come within this; its body then has this
    // plus its announced length at CATALOGUE_FLOOR_RATE, at most
    // catalogue_limit in all.
    std::chrono::milliseconds catalogue_timeout{15000};
    std::chrono::milliseconds catalogue_limit{180000};
    // An object's bytes must keep coming at object_floor_rate bytes per
    // second, measured over object_window: a slow but honest line passes,
    // a trickling mirror that would hold the channel for hours does not.
    std::uint64_t object_floor_rate = 8192;
    std::chrono::milliseconds object_window{60000};
};

inline constexpr std::uint64_t CATALOGUE_FLOOR_RATE = 32768;

class Feed {
public:
    using Key = Ed25519Key;

    // `base` must be an absolute https URL (or http to 127.0.0.1); `key` is
    // the server's public key as 64 hexadecimal digits.
    static Result<Feed> create(std::string_view base, std::string_view key, FeedOptions options = {});

    // Downloads, authenticates and validates the newest release of a channel
    // ("stable", "beta") for a platform ("linux", "windows", "mac"). Every
    // call asks the server again.
    Result<Release> latest(std::string_view platform, std::string_view channel);
    // The same release read straight into the installer's packed form; the
    // catalogue's text is freed as soon as it is read, before the check.
    Result<PackedRelease> latest_packed(std::string_view platform, std::string_view channel);

    // Opens the bytes [from, to) of an object (0 <= from < to <= object.size).
    // The response yields at most to - from bytes; the caller reads the block
    // sizes it expects and checks them by hash. Only one response of a Feed
    // is open at a time: the next request closes it.
    Result<HttpResponse> fetch(const Chunk& object, std::uint64_t from, std::uint64_t to);

    // The same exchange in two halves, for many requests in flight at once
    // (`transfers`): the request for the bytes [from, to) of an object, and
    // the check of its answer's status and Content-Range.
    Result<HttpRequest> object_request(const Chunk& object, std::uint64_t from, std::uint64_t to) const;
    static Result<void> check_object_response(const Chunk& object, std::uint64_t from, std::uint64_t to, int status,
                                              const Transfers::Headers& headers, const std::string& url);
    // Up to `connections` connections to the server, each carrying up to
    // `streams` requests over HTTP/2, with this feed's HTTP settings. They
    // share this feed's connections and TLS sessions, so the connection the
    // catalogue came over carries the first object requests; the feed's own
    // requests must not run while the transfers do.
    Result<Transfers> transfers(std::size_t connections, std::size_t streams) const;

    // The base address without trailing "/", exactly as configured otherwise.
    const std::string& base() const { return base_; }
    HttpClient& http() { return http_; }
    const Key& key() const { return key_; }

private:
    class CatalogueText;

    Feed(std::string base, HttpClient http, Key key, FeedOptions options);
    // The signed catalogue of a channel, its signature checked.
    Result<CatalogueText> catalogue(std::string_view platform, std::string_view channel);

    std::string base_;
    HttpClient http_;
    Key key_{};
    FeedOptions options_;
};

// A Feed from the build settings, or none when the build has no release server.
Result<std::optional<Feed>> feed();

} // namespace talvenor
