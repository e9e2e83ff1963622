/*
 * Keeps a URL as a curl URL handle and turns file paths into file: addresses. Parsing and
 * resolving both go through curl_url_set, and the scheme, host and full text are read back through
 * one helper that copies curl's string out. Copying a Url duplicates its handle, so a change to
 * one never shows in the other.
 */
#include "base/url.h"

#include <cctype>

#include <curl/curl.h>

namespace talvenor {
namespace {

CURLU* as_curlu(void* handle) { return static_cast<CURLU*>(handle); }

Error parser_error(CURLUcode code) { return Error(curl_url_strerror(code)); }

} // namespace

void Url::Free::operator()(void* handle) const { curl_url_cleanup(as_curlu(handle)); }

Result<Url> Url::parse(std::string_view text) {
    Url url(curl_url());
    if (!url.handle_) return parser_error(CURLUE_OUT_OF_MEMORY);
    // curl reads up to a terminating zero, which a string_view does not promise.
    std::string owned(text);
    CURLUcode code = curl_url_set(as_curlu(url.handle_.get()), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return parser_error(code);
    return url;
}

Url::Url(const Url& other) : handle_(curl_url_dup(as_curlu(other.handle_.get()))) {}

Url& Url::operator=(const Url& other) {
    if (this != &other) handle_.reset(curl_url_dup(as_curlu(other.handle_.get())));
    return *this;
}

std::string Url::part(int which) const {
    char* value = nullptr;
    CURLUcode code = curl_url_get(as_curlu(handle_.get()), static_cast<CURLUPart>(which), &value, 0);
    // A part that the URL lacks is reported as an error code, so it comes out as an empty string,
    // just like a failure.
    if (code != CURLUE_OK || !value) return {};
    std::string result(value);
    curl_free(value);
    return result;
}

std::string Url::scheme() const { return part(CURLUPART_SCHEME); }
std::string Url::host() const { return part(CURLUPART_HOST); }
std::string Url::text() const { return part(CURLUPART_URL); }

Result<Url> Url::resolve(std::string_view reference) const {
    // Works on a copy, so this URL keeps its value even when the reference is refused.
    Url url(*this);
    if (!url.handle_) return parser_error(CURLUE_OUT_OF_MEMORY);
    std::string owned(reference);
    // Setting a relative URL on a parsed handle resolves it against the old one.
    CURLUcode code = curl_url_set(as_curlu(url.handle_.get()), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return parser_error(code);
    return url;
}

bool Url::is_secure() const {
    std::string protocol = scheme();
    // The port does not matter here, since curl keeps it apart from the host; "localhost" over
    // http fails, as no name is looked up.
    return protocol == "https" || (protocol == "http" && host() == "127.0.0.1");
}

std::string file_uri(const std::filesystem::path& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned, because isalnum must not get a negative value and the halves of the byte index
    // HEX: a space, 0x20, gives 2 and 0, so "%20".
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

} // namespace talvenor
