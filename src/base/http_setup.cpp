#include "base/http_setup.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>

namespace talvenor::detail {

namespace {

// Low-speed floor for requests bounded on waiting: a transfer that stays
// below it for the whole time-out is cut off. Any working link, however slow,
// is far above it; a server that trickles a few bytes to stay alive is not.
constexpr long LOW_SPEED_BYTES_PER_SECOND = 1024;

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

// The trusted roots parsed once per process (per set of a test's extra
// roots), shared by every TLS connection. Handed to curl as PEM text, each
// connection parsed the whole bundle into a store of its own: about 1 MiB
// per connection, a third of the installer's memory over 9 connections.
Result<X509_STORE*> trusted_roots(const std::string& extra_pem) {
    struct Free {
        void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    };
    // Freed at exit, after every connection has dropped its reference.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<X509_STORE, Free>> stores;
    std::lock_guard guard(mutex);
    if (auto found = stores.find(extra_pem); found != stores.end()) return found->second.get();

    std::string pem(builtin_roots());
    if (!extra_pem.empty()) pem += "\n" + extra_pem;
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    bool added = false;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && store && X509_STORE_add_cert(store, info->x509) == 1) added = true;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (!store || !added) {
        X509_STORE_free(store);
        return Error(curl_easy_strerror(CURLE_SSL_CACERT_BADFILE), Error::Kind::curl, CURLE_SSL_CACERT_BADFILE);
    }
    stores.emplace(extra_pem, std::unique_ptr<X509_STORE, Free>(store));
    return store;
}

CURLcode use_trusted_roots(CURL*, void* ssl_ctx, void* store) {
    auto* roots = static_cast<X509_STORE*>(store);
    // The context takes a reference of its own and drops it when freed.
    X509_STORE_up_ref(roots);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
    return CURLE_OK;
}

} // namespace

Result<std::shared_ptr<HttpShare>> HttpShare::create() {
    auto share = std::make_shared<HttpShare>();
    share->handle = curl_share_init();
    if (!share->handle) return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY), Error::Kind::curl, CURLE_OUT_OF_MEMORY);
    auto setting = [&](CURLSHoption option, auto value) -> Result<void> {
        CURLSHcode code = curl_share_setopt(share->handle, option, value);
        if (code != CURLSHE_OK) return Error(curl_share_strerror(code));
        return {};
    };
    curl_lock_function lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HttpShare*>(user)->locks[data].lock();
    };
    curl_unlock_function unlock = [](CURL*, curl_lock_data data, void* user) {
        static_cast<HttpShare*>(user)->locks[data].unlock();
    };
    TRY(setting(CURLSHOPT_LOCKFUNC, lock));
    TRY(setting(CURLSHOPT_UNLOCKFUNC, unlock));
    TRY(setting(CURLSHOPT_USERDATA, static_cast<void*>(share.get())));
    TRY(setting(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT));
    TRY(setting(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
    TRY(setting(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    return share;
}

HttpShare::~HttpShare() {
    if (handle) curl_share_cleanup(handle);
}

Result<void> configure_easy(CURL* easy, const HttpOptions& options, char* error_buffer, HttpShare* share) {
    TRY(set(easy, CURLOPT_NOSIGNAL, 1L));
    TRY(set(easy, CURLOPT_ERRORBUFFER, error_buffer));
    TRY(set(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    TRY(set(easy, CURLOPT_FOLLOWLOCATION, 0L));
    // The environment's proxy variables are not part of the launcher's
    // configuration; every request goes straight to the server.
    TRY(set(easy, CURLOPT_PROXY, ""));
    TRY(set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())));

    TRY(set(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    TRY(set(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    // Only the built-in roots (and a test's explicit extra roots) are
    // trusted: the default file and directory of the system store are unset.
    TRY(set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
    TRY(set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
    X509_STORE* roots = TRY(trusted_roots(options.extra_roots_pem));
    TRY(set(easy, CURLOPT_SSL_CTX_FUNCTION, use_trusted_roots));
    TRY(set(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots)));
    if (share) TRY(set(easy, CURLOPT_SHARE, share->handle));
    return {};
}

Result<curl_slist*> prepare_request(CURL* easy, const HttpRequest& request, const HttpOptions& options) {
    TRY(set(easy, CURLOPT_URL, request.url.c_str()));
    // The handle is reused: a method named for an earlier request must not
    // stay.
    TRY(set(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr)));
    if (request.method == "GET") {
        TRY(set(easy, CURLOPT_HTTPGET, 1L));
    } else if (request.method == "DELETE") {
        TRY(set(easy, CURLOPT_HTTPGET, 1L));
        TRY(set(easy, CURLOPT_CUSTOMREQUEST, "DELETE"));
    } else if (request.method == "POST") {
        TRY(set(easy, CURLOPT_POST, 1L));
        TRY(set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
        TRY(set(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str()));
    } else {
        return Error("Unsupported HTTP method " + request.method);
    }

    curl_slist* headers = nullptr;
    auto append = [&](const std::string& line) -> Result<void> {
        curl_slist* next = curl_slist_append(headers, line.c_str());
        if (!next) {
            curl_slist_free_all(headers);
            headers = nullptr;
            return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY), Error::Kind::curl, CURLE_OUT_OF_MEMORY);
        }
        headers = next;
        return {};
    };
    for (const auto& [name, value] : request.headers) TRY(append(name + ": " + value));
    // No "Expect: 100-continue" on large bodies: only the headers asked for go out.
    if (request.method == "POST") TRY(append("Expect:"));
    if (auto set_headers = set(easy, CURLOPT_HTTPHEADER, headers); !set_headers) {
        curl_slist_free_all(headers);
        return std::move(set_headers).error();
    }

    auto timeout = request.timeout.value_or(options.request_timeout);
    if (request.deadline == Deadline::whole) {
        TRY(set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
        TRY(set(easy, CURLOPT_LOW_SPEED_TIME, 0L));
        TRY(set(easy, CURLOPT_LOW_SPEED_LIMIT, 0L));
    } else {
        long seconds = static_cast<long>((timeout.count() + 999) / 1000);
        long floor = request.floor_rate ? static_cast<long>(*request.floor_rate) : LOW_SPEED_BYTES_PER_SECOND;
        TRY(set(easy, CURLOPT_TIMEOUT_MS, 0L));
        TRY(set(easy, CURLOPT_LOW_SPEED_TIME, std::max(seconds, 1L)));
        TRY(set(easy, CURLOPT_LOW_SPEED_LIMIT, floor));
    }
    return headers;
}

void HeaderBlock::add(std::string_view line) {
    // Trailers after a chunked body change nothing about the response.
    if (complete) return;
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new header block (after 1xx answers).
        headers.clear();
        status = 0;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            int parsed = 0;
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                parsed = parsed * 10 + (line[i] - '0');
            status = parsed;
        }
        return;
    }
    if (trim(line).empty()) {
        if (status >= 200) complete = true;
        return;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name)) return value;
    return std::nullopt;
}

std::optional<std::uint64_t> announced_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    auto text = find_header(headers, "Content-Length");
    if (!text || text->empty() || text->size() > 18 || find_header(headers, "Transfer-Encoding")) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

Result<void> check_http_status(int status, const std::string& url) {
    if (status >= 400 && status <= 599)
        return Error("HTTP status " + std::to_string(status) + " for " + url, Error::Kind::http, status);
    return {};
}

} // namespace talvenor::detail
