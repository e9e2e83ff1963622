#include "base/http.h"

#include "base/http_setup.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

namespace talvenor {
namespace detail {

extern const std::string_view BUILTIN_ROOTS;

// The state of one client: curl's multi handle (which owns the connection
// cache, so consecutive requests reuse the connection) and the one easy
// handle every request of the client goes through. At most one exchange is
// open at a time; `exchange` counts them so a stale response can tell that a
// later request has replaced it.
struct HttpSession {
    HttpOptions options;
    std::shared_ptr<HttpShare> share;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    std::uint64_t exchange = 0;
    bool attached = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    HeaderBlock response;

    // Where the write callback puts body bytes while a read is waiting.
    char* target = nullptr;
    std::size_t room = 0;
    std::size_t filled = 0;
    // The tail of the last callback that did not fit into the reader's buffer.
    std::string pending;
    std::size_t pending_at = 0;
    bool paused = false;
    std::uint64_t left = std::numeric_limits<std::uint64_t>::max();
    // A bound on the rest of the exchange that the caller set once it knew
    // how long the body is.
    std::optional<std::chrono::steady_clock::time_point> deadline;

    ~HttpSession() {
        if (attached) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(request_headers);
    }

    void close() {
        if (attached) {
            curl_multi_remove_handle(multi, easy);
            attached = false;
        }
    }

    Error transport_error() const {
        if (error_buffer[0] != '\0') return Error(error_buffer, Error::Kind::curl, result);
        return Error(curl_easy_strerror(result), Error::Kind::curl, result);
    }

    // Runs curl until `ready` holds or the transfer ends. curl_multi_poll
    // wakes up early for curl's own timers, so its time-outs stay exact.
    template <class Ready>
    Result<void> drive(Ready ready) {
        while (true) {
            int running = 0;
            CURLMcode code = curl_multi_perform(multi, &running);
            if (code != CURLM_OK) return Error(curl_multi_strerror(code));
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    done = true;
                    result = message->data.result;
                }
            }
            if (done || ready()) return {};
            int wait_ms = 1000;
            if (deadline) {
                auto left_ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
                        .count();
                if (left_ms <= 0) {
                    close();
                    done = true;
                    result = CURLE_OPERATION_TIMEDOUT;
                    std::snprintf(error_buffer, sizeof error_buffer, "Operation timed out");
                    return transport_error();
                }
                wait_ms = static_cast<int>(std::min<long long>(wait_ms, left_ms));
            }
            code = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
            if (code != CURLM_OK) return Error(curl_multi_strerror(code));
        }
    }
};

} // namespace detail

namespace {

using namespace detail;

// curl's receive buffer. On a fast link the per-callback and per-poll costs
// dominate with small buffers (a 256 KiB buffer streamed a loopback object at
// two thirds of curl's own tool); 2 MiB brings it level. At most one buffer's
// worth is ever held back while the reader is not reading.
constexpr long BUFFER_SIZE = 2 * 1024 * 1024;

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* session = static_cast<HttpSession*>(user);
    session->response.add(std::string_view(data, size * count));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* session = static_cast<HttpSession*>(user);
    std::size_t length = size * count;
    // Any body byte means the headers are over, also for an HTTP/2 answer.
    session->response.complete = true;
    if (session->room == 0) {
        session->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t take = std::min(length, session->room);
    std::memcpy(session->target + session->filled, data, take);
    session->filled += take;
    session->room -= take;
    if (take < length) {
        session->pending.assign(data + take, length - take);
        session->pending_at = 0;
    }
    return length;
}

Result<void> configure(HttpSession& session) {
    CURL* easy = session.easy;
    TRY(configure_easy(easy, session.options, session.error_buffer, session.share.get()));
    TRY(set(easy, CURLOPT_BUFFERSIZE, BUFFER_SIZE));
    TRY(set(easy, CURLOPT_HEADERFUNCTION, on_header));
    TRY(set(easy, CURLOPT_HEADERDATA, &session));
    TRY(set(easy, CURLOPT_WRITEFUNCTION, on_body));
    TRY(set(easy, CURLOPT_WRITEDATA, &session));
    return {};
}

Result<void> prepare(HttpSession& session, const HttpRequest& request) {
    curl_slist* headers = TRY(prepare_request(session.easy, request, session.options));
    curl_slist_free_all(session.request_headers);
    session.request_headers = headers;
    return {};
}

} // namespace

std::string_view builtin_roots() { return detail::BUILTIN_ROOTS; }

void http_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- HttpClient ---

HttpClient::HttpClient(std::shared_ptr<detail::HttpSession> session) : session_(std::move(session)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpOptions options) {
    http_init();
    auto session = std::make_shared<HttpSession>();
    session->options = std::move(options);
    session->share = TRY(HttpShare::create());
    session->multi = curl_multi_init();
    session->easy = curl_easy_init();
    if (!session->multi || !session->easy) return Error(curl_easy_strerror(CURLE_FAILED_INIT));
    TRY(configure(*session));
    return HttpClient(std::move(session));
}

Result<HttpResponse> HttpClient::send(HttpRequest request) {
    HttpSession& session = *session_;
    session.close();
    ++session.exchange;
    session.done = false;
    session.result = CURLE_OK;
    session.error_buffer[0] = '\0';
    session.response = HeaderBlock();
    session.target = nullptr;
    session.room = 0;
    session.filled = 0;
    session.pending.clear();
    session.pending_at = 0;
    session.paused = false;
    session.left = std::numeric_limits<std::uint64_t>::max();
    session.deadline.reset();

    TRY(prepare(session, request));
    CURLMcode added = curl_multi_add_handle(session.multi, session.easy);
    if (added != CURLM_OK) return Error(curl_multi_strerror(added));
    session.attached = true;

    auto driven = session.drive([&] { return session.response.complete; });
    if (!driven) {
        session.close();
        return std::move(driven).error();
    }
    if (session.done && session.result != CURLE_OK) {
        auto error = session.transport_error();
        session.close();
        return error;
    }
    long status = 0;
    curl_easy_getinfo(session.easy, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse(session_, session.exchange, static_cast<int>(status), std::move(request.url),
                        session.response.headers);
}

std::shared_ptr<detail::HttpShare> HttpClient::share() const { return session_->share; }

Result<HttpResponse> HttpClient::get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return send(std::move(request));
}

Result<HttpResponse> HttpClient::post(std::string url, std::string content_type, std::string body,
                                      std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", std::move(content_type));
    request.body = std::move(body);
    request.timeout = timeout;
    request.deadline = Deadline::whole;
    return send(std::move(request));
}

// --- HttpResponse ---

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpSession> session, std::uint64_t exchange, int status,
                           std::string url, std::vector<std::pair<std::string, std::string>> headers)
    : session_(std::move(session)), exchange_(exchange), status_(status), url_(std::move(url)),
      headers_(std::move(headers)) {}

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : session_(std::move(other.session_)), exchange_(other.exchange_), status_(other.status_),
      url_(std::move(other.url_)), headers_(std::move(other.headers_)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        if (session_ && session_->exchange == exchange_) session_->close();
        session_ = std::move(other.session_);
        exchange_ = other.exchange_;
        status_ = other.status_;
        url_ = std::move(other.url_);
        headers_ = std::move(other.headers_);
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    // Leaving a body unread closes its connection; a finished one stays in
    // the client's cache for the next request.
    if (session_ && session_->exchange == exchange_) session_->close();
}

std::optional<std::size_t> HttpResponse::announced_length() const { return detail::announced_length(headers_); }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers_, name); }

Result<void> HttpResponse::check_status() const { return check_http_status(status_, url_); }

void HttpResponse::finish_by(std::chrono::steady_clock::time_point deadline) {
    if (session_ && session_->exchange == exchange_) session_->deadline = deadline;
}

void HttpResponse::limit(std::uint64_t bytes) {
    if (session_ && session_->exchange == exchange_) session_->left = std::min(session_->left, bytes);
}

Result<std::size_t> HttpResponse::read(char* data, std::size_t size) {
    if (!session_ || session_->exchange != exchange_) return Error("The HTTP response was closed by a later request");
    HttpSession& session = *session_;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, session.left));
    std::size_t got = 0;

    if (session.pending_at < session.pending.size()) {
        std::size_t take = std::min(want, session.pending.size() - session.pending_at);
        std::memcpy(data, session.pending.data() + session.pending_at, take);
        session.pending_at += take;
        got += take;
    }
    if (got < want && session.attached && !session.done) {
        session.target = data + got;
        session.room = want - got;
        session.filled = 0;
        if (session.paused) {
            session.paused = false;
            // Unpausing may hand over curl's held data at once, into `target`.
            CURLcode code = curl_easy_pause(session.easy, CURLPAUSE_CONT);
            if (code != CURLE_OK) {
                session.target = nullptr;
                session.room = 0;
                return Error(curl_easy_strerror(code));
            }
        }
        auto driven = session.drive([&] { return session.room == 0; });
        got += session.filled;
        session.target = nullptr;
        session.room = 0;
        session.filled = 0;
        if (!driven) return std::move(driven).error();
    }
    // A body cut short by the transport is an error, also when the bytes
    // that came before it were already held from an earlier read.
    if (got < want && session.done && session.result != CURLE_OK) return session.transport_error();
    session.left -= got;
    return got;
}

Result<std::size_t> HttpResponse::read(std::span<std::uint8_t> buffer) {
    return read(reinterpret_cast<char*>(buffer.data()), buffer.size());
}

Result<std::string> HttpResponse::read_all(std::size_t max_bytes) {
    std::string body;
    // Room for the whole body at once: growing by doubling would hold the
    // old and the new copy together, twice the limit at its peak. The room
    // is the length the server announces when it announces one, not the
    // limit: glibc serves a large reserve from its own mapping, and once that
    // is freed it keeps every later buffer up to its size, and twice that
    // of freed heap, mapped for the rest of the process.
    std::size_t room = max_bytes;
    if (auto announced = announced_length()) room = std::min(room, *announced);
    body.reserve(room);
    constexpr std::size_t STEP = 64 * 1024;
    while (body.size() < max_bytes) {
        std::size_t at = body.size();
        if (at >= body.capacity()) {
            // The announced length is read; a body that goes on past it is
            // given the whole limit, once.
            char next = 0;
            if (TRY(read(&next, 1)) == 0) break;
            body.reserve(max_bytes);
            body.push_back(next);
            continue;
        }
        std::size_t step = std::min({STEP, max_bytes - at, body.capacity() - at});
        body.resize(at + step);
        auto got = read(body.data() + at, step);
        if (!got) return std::move(got).error();
        body.resize(at + *got);
        if (*got < step) break;
    }
    return body;
}

} // namespace talvenor
