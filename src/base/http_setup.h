#pragma once
// What the launcher's two HTTP engines share: the blocking client of
// http.h and the many-at-once transfers of transfers.h set up every curl
// handle, read every header block and judge every status the same way.

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace talvenor::detail {

template <class T>
Result<void> set(CURL* easy, CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) return Error(curl_easy_strerror(code), Error::Kind::curl, code);
    return {};
}

// A curl share handle: one connection cache, TLS session cache and name
// cache for every handle attached to it, on whichever thread it runs. It
// must outlive them all, so its owners hold it by shared_ptr and clean up
// their handles first.
struct HttpShare {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static Result<std::shared_ptr<HttpShare>> create();
    HttpShare() = default;
    HttpShare(const HttpShare&) = delete;
    HttpShare& operator=(const HttpShare&) = delete;
    ~HttpShare();
};

// Protocols, no redirects, no proxy, the connect time-out, the trusted roots
// and the share (may be null); `error_buffer` (CURL_ERROR_SIZE bytes) must
// outlive the handle.
Result<void> configure_easy(CURL* easy, const HttpOptions& options, char* error_buffer, HttpShare* share);

// The method, address, headers, body and time-outs of one request. The
// returned header list must stay alive until the request ends.
Result<curl_slist*> prepare_request(CURL* easy, const HttpRequest& request, const HttpOptions& options);

// The status and headers of a response, fed one header line at a time.
struct HeaderBlock {
    bool complete = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    void add(std::string_view line);
};

// The first header of that name, compared case-insensitively.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name);

// For a status from 400 to 599, an error naming the status and the URL.
Result<void> check_http_status(int status, const std::string& url);

// The body length in Content-Length, unless a transfer coding makes the
// header meaningless or it is not a plain number.
std::optional<std::uint64_t> announced_length(const std::vector<std::pair<std::string, std::string>>& headers);

} // namespace talvenor::detail
