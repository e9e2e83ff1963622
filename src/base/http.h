#pragma once
// The one HTTP client of the launcher, on libcurl. Requests are blocking and
// strictly sequential per client; its connections are kept and reused across
// them, and by the Transfers that share them. Redirects are never followed, no compression is asked for, no user
// agent is sent, and servers are checked against the root certificates built
// into the executable, never the system's store.
//
// A response is read as a pull stream: `read` blocks until it has filled the
// caller's buffer or the body ends, and never yields more than asked, so large
// objects pass through a small buffer and are never held whole in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace talvenor {

struct HttpOptions {
    std::chrono::milliseconds connect_timeout{6000};
    // The default bound on waiting for a request that sets none of its own.
    std::chrono::milliseconds request_timeout{120000};
    // PEM certificates trusted in addition to the built-in roots. Only tests
    // set this, to trust a certificate authority of their own; checks are
    // never switched off.
    std::string extra_roots_pem;
};

// How a request's time-out is applied.
enum class Deadline {
    // A bound on waiting: the transfer fails when it makes (almost) no
    // progress for the whole time-out, so a healthy slow link always finishes
    // while a stalled or trickling server is cut off.
    waiting,
    // A bound on the whole exchange, from sending to the last body byte.
    whole,
};

struct HttpRequest {
    std::string method = "GET"; // "GET", "POST" or "DELETE"
    std::string url;
    // Extra request headers as name and value, for example {"Range", "bytes=0-9"}.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // sent with POST
    // Overrides the client's request time-out.
    std::optional<std::chrono::milliseconds> timeout;
    Deadline deadline = Deadline::waiting;
    // With Deadline::waiting: the rate in bytes per second below which the
    // time-out counts; unset, a floor that only a trickle stays under.
    std::optional<std::uint64_t> floor_rate;
};

namespace detail {
struct HttpSession;
struct HttpShare;
} // namespace detail

// An open response: status and headers are known, the body is read on demand.
// Dropping it closes the exchange; the next request of the same client then
// replaces it. Move-only.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    int status() const { return status_; }
    const std::string& url() const { return url_; }

    // The value of the first header of that name (names compare
    // case-insensitively), without surrounding spaces and tabs.
    std::optional<std::string> header(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // The body length in Content-Length, unless a transfer coding makes the
    // header meaningless or it is not a plain number.
    std::optional<std::size_t> announced_length() const;

    // For a status from 400 to 599, an error naming the status and the URL.
    Result<void> check_status() const;

    // Ends the exchange with curl's time-out error when the body is not read
    // by then.
    void finish_by(std::chrono::steady_clock::time_point deadline);

    // Caps the bytes the body yields from now on; what the server sends
    // beyond is never handed out.
    void limit(std::uint64_t bytes);

    // Fills `buffer` from the body and returns the count; fewer bytes than
    // asked only at the end of the body (or of the limit). A transport
    // failure is curl's error.
    Result<std::size_t> read(std::span<std::uint8_t> buffer);
    Result<std::size_t> read(char* data, std::size_t size);

    // The rest of the body, at most `max_bytes`; a longer body is cut there
    // without reading further.
    Result<std::string> read_all(std::size_t max_bytes);

private:
    friend class HttpClient;
    HttpResponse(std::shared_ptr<detail::HttpSession> session, std::uint64_t exchange, int status, std::string url,
                 std::vector<std::pair<std::string, std::string>> headers);

    std::shared_ptr<detail::HttpSession> session_;
    std::uint64_t exchange_ = 0;
    int status_ = 0;
    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

class HttpClient {
public:
    static Result<HttpClient> create(HttpOptions options = {});

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends the request and waits for the response's status and headers.
    // A transport failure (name resolution, connection, TLS, time-out) is an
    // error with curl's wording; any status, 3xx and 4xx included, is a
    // response. A response still open from an earlier request is closed first.
    Result<HttpResponse> send(HttpRequest request);

    // GET with the client's default time-out bound on waiting.
    Result<HttpResponse> get(std::string url);
    // POST of `body` with the given content type and a whole-request limit.
    Result<HttpResponse> post(std::string url, std::string content_type, std::string body,
                              std::chrono::milliseconds timeout);

    // The client's connections, TLS sessions and resolved names, for
    // Transfers to the same server (TransferOptions::share). Only one of the
    // two runs requests at any time.
    std::shared_ptr<detail::HttpShare> share() const;

private:
    explicit HttpClient(std::shared_ptr<detail::HttpSession> session);
    std::shared_ptr<detail::HttpSession> session_;
};

// Sets up libcurl and the TLS library once per process. It is not safe to run
// beside other threads that use them, so programs call it at the start of
// main, before any thread exists; clients call it too, as a fallback.
void http_init();

// The root certificates built into the executable, as PEM text.
std::string_view builtin_roots();

} // namespace talvenor
