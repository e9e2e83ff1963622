#include "lib/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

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
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    std::uint64_t exchange = 0;
    bool attached = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    bool headers_complete = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    // Where the write callback puts body bytes while a read is waiting.
    char* target = nullptr;
    std::size_t room = 0;
    std::size_t filled = 0;
    // The tail of the last callback that did not fit into the reader's buffer.
    std::string pending;
    std::size_t pending_at = 0;
    bool paused = false;
    std::uint64_t left = std::numeric_limits<std::uint64_t>::max();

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
            code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (code != CURLM_OK) return Error(curl_multi_strerror(code));
        }
    }
};

} // namespace detail

namespace {

using detail::HttpSession;

// Low-speed floor for requests bounded on waiting: a transfer that stays
// below it for the whole time-out is cut off. Any working link, however slow,
// is far above it; a server that trickles a few bytes to stay alive is not.
constexpr long LOW_SPEED_BYTES_PER_SECOND = 1024;

// curl's receive buffer. On a fast link the per-callback and per-poll costs
// dominate with small buffers (a 256 KiB buffer streamed a loopback object at
// two thirds of curl's own tool); 2 MiB brings it level. At most one buffer's
// worth is ever held back while the reader is not reading.
constexpr long BUFFER_SIZE = 2 * 1024 * 1024;


bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* session = static_cast<HttpSession*>(user);
    std::string_view line(data, size * count);
    // Trailers after a chunked body change nothing about the response.
    if (session->headers_complete) return line.size();
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new header block (after 1xx answers).
        session->headers.clear();
        session->status = 0;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            int status = 0;
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + (line[i] - '0');
            session->status = status;
        }
        return line.size();
    }
    if (trim(line).empty()) {
        if (session->status >= 200) session->headers_complete = true;
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        session->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* session = static_cast<HttpSession*>(user);
    std::size_t length = size * count;
    // Any body byte means the headers are over, also for an HTTP/2 answer.
    session->headers_complete = true;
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

template <class T>
Result<void> set(CURL* easy, CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) return Error(curl_easy_strerror(code));
    return {};
}

Result<void> configure(HttpSession& session) {
    CURL* easy = session.easy;
    TRY(set(easy, CURLOPT_NOSIGNAL, 1L));
    TRY(set(easy, CURLOPT_ERRORBUFFER, session.error_buffer));
    TRY(set(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    TRY(set(easy, CURLOPT_FOLLOWLOCATION, 0L));
    // The environment's proxy variables are not part of the launcher's
    // configuration; every request goes straight to the server.
    TRY(set(easy, CURLOPT_PROXY, ""));
    TRY(set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(session.options.connect_timeout.count())));
    TRY(set(easy, CURLOPT_BUFFERSIZE, BUFFER_SIZE));
    TRY(set(easy, CURLOPT_HEADERFUNCTION, on_header));
    TRY(set(easy, CURLOPT_HEADERDATA, &session));
    TRY(set(easy, CURLOPT_WRITEFUNCTION, on_body));
    TRY(set(easy, CURLOPT_WRITEDATA, &session));

    TRY(set(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    TRY(set(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    // Only the built-in roots (and a test's explicit extra roots) are
    // trusted: the default file and directory of the system store are unset.
    TRY(set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
    TRY(set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
    std::string roots(builtin_roots());
    if (!session.options.extra_roots_pem.empty()) {
        roots += '\n';
        roots += session.options.extra_roots_pem;
    }
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
    TRY(set(easy, CURLOPT_CAINFO_BLOB, &blob));
    return {};
}

Result<void> prepare(HttpSession& session, const HttpRequest& request) {
    CURL* easy = session.easy;
    TRY(set(easy, CURLOPT_URL, request.url.c_str()));
    if (request.method == "GET") {
        TRY(set(easy, CURLOPT_HTTPGET, 1L));
    } else if (request.method == "POST") {
        TRY(set(easy, CURLOPT_POST, 1L));
        TRY(set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
        TRY(set(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str()));
    } else {
        return Error("Unsupported HTTP method " + request.method);
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        curl_slist* next = curl_slist_append(headers, (name + ": " + value).c_str());
        if (!next) {
            curl_slist_free_all(headers);
            return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        headers = next;
    }
    if (request.method == "POST") {
        // No "Expect: 100-continue" on large bodies: only the headers asked for go out.
        curl_slist* next = curl_slist_append(headers, "Expect:");
        if (next) headers = next;
    }
    TRY(set(easy, CURLOPT_HTTPHEADER, headers));
    curl_slist_free_all(session.request_headers);
    session.request_headers = headers;

    auto timeout = request.timeout.value_or(session.options.request_timeout);
    if (request.deadline == Deadline::whole) {
        TRY(set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
        TRY(set(easy, CURLOPT_LOW_SPEED_TIME, 0L));
        TRY(set(easy, CURLOPT_LOW_SPEED_LIMIT, 0L));
    } else {
        long seconds = static_cast<long>((timeout.count() + 999) / 1000);
        TRY(set(easy, CURLOPT_TIMEOUT_MS, 0L));
        TRY(set(easy, CURLOPT_LOW_SPEED_TIME, std::max(seconds, 1L)));
        TRY(set(easy, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES_PER_SECOND));
    }
    return {};
}

// The body length in the response's Content-Length, unless a transfer
// coding makes the header meaningless or it is not a plain number.
std::optional<std::size_t> announced_length(const HttpResponse& response) {
    auto text = response.header("Content-Length");
    if (!text || text->empty() || text->size() > 18 || response.header("Transfer-Encoding")) return std::nullopt;
    std::size_t length = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    return length;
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

const HttpOptions& HttpClient::options() const { return session_->options; }

Result<HttpClient> HttpClient::create(HttpOptions options) {
    http_init();
    auto session = std::make_shared<HttpSession>();
    session->options = std::move(options);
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
    session.headers_complete = false;
    session.status = 0;
    session.headers.clear();
    session.target = nullptr;
    session.room = 0;
    session.filled = 0;
    session.pending.clear();
    session.pending_at = 0;
    session.paused = false;
    session.left = std::numeric_limits<std::uint64_t>::max();

    TRY(prepare(session, request));
    CURLMcode added = curl_multi_add_handle(session.multi, session.easy);
    if (added != CURLM_OK) return Error(curl_multi_strerror(added));
    session.attached = true;

    auto driven = session.drive([&] { return session.headers_complete; });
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
                        session.headers);
}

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

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpSession> session, std::uint64_t exchange,
                           int status, std::string url,
                           std::vector<std::pair<std::string, std::string>> headers)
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

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers_)
        if (equal_ignoring_case(key, name)) return value;
    return std::nullopt;
}

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers_)
        if (equal_ignoring_case(key, name)) values.push_back(value);
    return values;
}

Result<void> HttpResponse::check_status() const {
    if (status_ >= 400 && status_ <= 599)
        return Error("HTTP status " + std::to_string(status_) + " for " + url_, Error::Kind::http, status_);
    return {};
}

void HttpResponse::limit(std::uint64_t bytes) {
    if (session_ && session_->exchange == exchange_) session_->left = std::min(session_->left, bytes);
}

Result<std::size_t> HttpResponse::read(char* data, std::size_t size) {
    if (!session_ || session_->exchange != exchange_)
        return Error("The HTTP response was closed by a later request");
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
    if (auto announced = announced_length(*this)) room = std::min(room, *announced);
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
