#include "base/transfers.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "base/http_setup.h"
#include "base/token_bucket.h"

namespace talvenor {

using namespace detail;

namespace {

// curl's receive buffer per request. With several requests sharing the
// link, fewer bytes per callback cost little (a fresh loopback install took
// the same time with 128 KiB as with 512 KiB), and the buffers of every
// request in flight count against the installer's memory.
constexpr long BUFFER_SIZE = 128 * 1024;

} // namespace

namespace {

struct Request {
    Transfers::State* owner = nullptr;
    Transfers::Id id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Transfers::Handlers handlers;
    HeaderBlock response;
    bool headers_delivered = false;
    bool paused = false;
    // Body bytes still wanted, when the caller said how many.
    std::optional<std::uint64_t> left;
    // The wanted bytes are in; `cut` when the server had more to send.
    bool arrived = false;
    bool cut = false;
    std::optional<Error> failure;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

} // namespace

struct Transfers::State {
    TransferOptions options;
    CURLM* multi = nullptr;
    std::map<Id, std::unique_ptr<Request>> requests;
    std::vector<CURL*> idle; // configured handles ready for the next request
    Id next_id = 1;
    bool multiplexed = false;

    TokenBucket budget;
    std::deque<Id> paused;

    explicit State(TransferOptions given) : options(std::move(given)) {}

    ~State() {
        for (auto& [id, request] : requests) release(*request);
        for (CURL* easy : idle) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }

    void release(Request& request) {
        curl_multi_remove_handle(multi, request.easy);
        curl_slist_free_all(request.headers);
        request.headers = nullptr;
        // A handle whose request was cut off mid-body is not reused: curl
        // would have to be trusted to forget that transfer's state.
        if (idle.size() < options.connections && !request.failure && !request.cut) idle.push_back(request.easy);
        else curl_easy_cleanup(request.easy);
        request.easy = nullptr;
    }

    // Lets paused requests go on, one at a time, while the budget lasts;
    // unpausing may hand over held bytes at once, which spends from it.
    void resume_paused() {
        std::size_t turns = paused.size();
        while (turns-- > 0 && !paused.empty() && budget.open()) {
            Id id = paused.front();
            paused.pop_front();
            auto found = requests.find(id);
            if (found == requests.end() || !found->second->paused) continue;
            found->second->paused = false;
            curl_easy_pause(found->second->easy, CURLPAUSE_CONT);
        }
    }

    std::chrono::milliseconds until_budget() const {
        if (paused.empty() || budget.open()) return std::chrono::milliseconds::max();
        return budget.until_open();
    }
};

namespace {

Result<void> deliver_headers(Request& request) {
    if (request.headers_delivered) return {};
    request.headers_delivered = true;
    long version = 0;
    if (curl_easy_getinfo(request.easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
        version >= CURL_HTTP_VERSION_2_0)
        request.owner->multiplexed = true;
    if (!request.handlers.on_headers) return {};
    return request.handlers.on_headers(request.response.status, request.response.headers);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    std::size_t length = size * count;
    request->response.add(std::string_view(data, length));
    if (request->response.complete && !request->headers_delivered) {
        if (auto delivered = deliver_headers(*request); !delivered) {
            request->failure = std::move(delivered).error();
            return 0;
        }
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    Transfers::State& owner = *request->owner;
    std::size_t length = size * count;
    request->response.complete = true;
    if (auto delivered = deliver_headers(*request); !delivered) {
        request->failure = std::move(delivered).error();
        return 0;
    }
    if (request->arrived) {
        // Whatever follows the wanted bytes is never read.
        request->cut = true;
        return 0;
    }
    if (owner.budget.rate() > 0) {
        // The budget may run into debt by one callback's bytes; the next
        // refill pays it back, so the rate holds on average.
        if (!owner.budget.open()) {
            request->paused = true;
            owner.paused.push_back(request->id);
            return CURL_WRITEFUNC_PAUSE;
        }
        owner.budget.spend(length);
    }
    std::size_t take = length;
    if (request->left) {
        take = static_cast<std::size_t>(std::min<std::uint64_t>(length, *request->left));
        *request->left -= take;
        request->arrived = *request->left == 0;
    }
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data), take);
    if (auto taken = request->handlers.on_body(bytes); !taken) {
        request->failure = std::move(taken).error();
        return 0;
    }
    if (take < length) {
        request->cut = true;
        return 0;
    }
    return length;
}

Result<CURL*> new_handle(const TransferOptions& options, Request& request) {
    CURL* easy = curl_easy_init();
    if (!easy) return Error(curl_easy_strerror(CURLE_FAILED_INIT), Error::Kind::curl, CURLE_FAILED_INIT);
    auto configured = configure_easy(easy, options.http, request.error_buffer, options.share.get());
    if (configured) configured = set(easy, CURLOPT_BUFFERSIZE, BUFFER_SIZE);
    // Requests do not wait to learn whether a connection multiplexes: with
    // that wait, a server on HTTP/1.1 got its second connection only once
    // the first request had ended. Over HTTP/2 the first requests then open
    // connections of their own, up to the limit, and later ones share them.
    if (configured) configured = set(easy, CURLOPT_PIPEWAIT, 0L);
    if (!configured) {
        curl_easy_cleanup(easy);
        return std::move(configured).error();
    }
    return easy;
}

} // namespace

Transfers::Transfers(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transfers::Transfers(Transfers&&) noexcept = default;
Transfers& Transfers::operator=(Transfers&&) noexcept = default;
Transfers::~Transfers() = default;

Result<Transfers> Transfers::create(TransferOptions options) {
    http_init();
    auto state = std::make_unique<State>(std::move(options));
    state->options.connections = std::max<std::size_t>(1, state->options.connections);
    state->options.streams = std::max<std::size_t>(1, state->options.streams);
    state->multi = curl_multi_init();
    if (!state->multi) return Error(curl_easy_strerror(CURLE_FAILED_INIT), Error::Kind::curl, CURLE_FAILED_INIT);
    curl_multi_setopt(state->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(state->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(state->options.connections));
    curl_multi_setopt(state->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(state->options.connections));
    // Without a cap of its own curl puts up to the server's limit (nginx:
    // 128) on the first connection that multiplexes, and the others idle.
    curl_multi_setopt(state->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(state->options.streams));
    return Transfers(std::move(state));
}

Result<Transfers::Id> Transfers::start(const HttpRequest& http_request, Handlers handlers) {
    State& s = *state_;
    auto request = std::make_unique<Request>();
    request->owner = &s;
    request->id = s.next_id++;
    request->handlers = std::move(handlers);
    request->left = request->handlers.length;
    if (!s.idle.empty()) {
        request->easy = s.idle.back();
        s.idle.pop_back();
        // A reused handle still points at the previous request's buffer.
        if (auto pointed = set(request->easy, CURLOPT_ERRORBUFFER, request->error_buffer); !pointed) {
            curl_easy_cleanup(request->easy);
            return std::move(pointed).error();
        }
    } else {
        request->easy = TRY(new_handle(s.options, *request));
    }
    auto fail = [&](Error error) -> Result<Id> {
        curl_easy_cleanup(request->easy);
        return error;
    };
    auto headers = prepare_request(request->easy, http_request, s.options.http);
    if (!headers) return fail(std::move(headers).error());
    request->headers = *headers;
    // The callbacks and their data go with the request, not the handle:
    // a reused handle still names the previous one.
    auto wired = set(request->easy, CURLOPT_HEADERFUNCTION, on_header);
    if (wired) wired = set(request->easy, CURLOPT_HEADERDATA, request.get());
    if (wired) wired = set(request->easy, CURLOPT_WRITEFUNCTION, on_body);
    if (wired) wired = set(request->easy, CURLOPT_WRITEDATA, request.get());
    if (wired) wired = set(request->easy, CURLOPT_PRIVATE, request.get());
    if (!wired) {
        curl_slist_free_all(request->headers);
        return fail(std::move(wired).error());
    }
    CURLMcode added = curl_multi_add_handle(s.multi, request->easy);
    if (added != CURLM_OK) {
        curl_slist_free_all(request->headers);
        return fail(Error(curl_multi_strerror(added)));
    }
    Id id = request->id;
    s.requests.emplace(id, std::move(request));
    return id;
}

void Transfers::cancel(Id id) {
    State& s = *state_;
    auto found = s.requests.find(id);
    if (found == s.requests.end()) return;
    found->second->failure = Error("cancelled");
    s.release(*found->second);
    s.requests.erase(found);
}

void Transfers::set_rate(std::uint64_t bytes_per_second) { state_->budget.set_rate(bytes_per_second); }

void Transfers::wake() { curl_multi_wakeup(state_->multi); }

bool Transfers::multiplexed() const { return state_->multiplexed; }

Result<std::vector<Transfers::Finished>> Transfers::poll(std::chrono::milliseconds wait) {
    State& s = *state_;
    s.budget.refill();
    s.resume_paused();

    int running = 0;
    CURLMcode code = curl_multi_perform(s.multi, &running);
    if (code != CURLM_OK) return Error(curl_multi_strerror(code));

    std::vector<Finished> finished;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(s.multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Request* request = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&request));
        if (!request) continue;
        Result<void> result;
        CURLcode status = message->data.result;
        if (request->failure) {
            result = *request->failure;
        } else if (request->arrived) {
            // Ended by the write callback once the range was in.
        } else if (status != CURLE_OK) {
            std::string text = request->error_buffer[0] ? request->error_buffer : curl_easy_strerror(status);
            result = Error(std::move(text), Error::Kind::curl, status);
            request->failure = result.error();
        } else if (auto delivered = deliver_headers(*request); !delivered) {
            result = std::move(delivered).error();
            request->failure = result.error();
        }
        Id id = request->id;
        finished.push_back({id, std::move(result)});
        s.release(*request);
        s.requests.erase(id);
    }
    // A request whose bytes are all in ends now, also when the server holds
    // the answer open (no length, no end of stream): nothing it could still
    // send is wanted.
    for (auto it = s.requests.begin(); it != s.requests.end();) {
        Request& request = *it->second;
        if (!request.arrived || request.failure) {
            ++it;
            continue;
        }
        request.cut = true;
        finished.push_back({request.id, {}});
        s.release(request);
        it = s.requests.erase(it);
    }
    if (!finished.empty()) return finished;

    auto timeout = std::min(wait, s.until_budget());
    code = curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(std::max<long long>(0, timeout.count())), nullptr);
    if (code != CURLM_OK) return Error(curl_multi_strerror(code));
    return finished;
}

} // namespace talvenor
