#pragma once
// What the launcher's two HTTP engines share: the blocking client of
// http.h and the many-at-once transfers of transfers.h set up every curl
// handle, read every header block and judge every status the same way.

#include <curl/curl.h>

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

// Protocols, no redirects, no proxy, the connect time-out and the trusted
// roots; `error_buffer` (CURL_ERROR_SIZE bytes) must outlive the handle.
Result<void> configure_easy(CURL* easy, const HttpOptions& options, char* error_buffer);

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

} // namespace talvenor::detail
