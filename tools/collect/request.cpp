/*
 * Turns the bytes received so far into a Head, or says that more are needed, or refuses them with
 * an error. read_head() finds the blank line that ends the head, then passes the first line to
 * read_request_line() and the others to read_field(), which fill one Head between them. Nothing is
 * kept between calls, so the caller passes the bytes from the start of the request again until the
 * head is whole. Bytes after the blank line are left to the caller, who finds the body through the
 * head's size and length.
 */
#include "collect/request.h"

#include <algorithm>
#include <charconv>

#include "collect/event.h"

namespace talvenor::collect {

namespace {

// Folds ASCII letters by hand, so the result doesn't depend on the locale. Texts of different
// length are unequal.
bool same_text(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The characters HTTP allows in a method or header name. A blank is not among them, so
// "Content-Length : 5" is refused for the space before its colon.
bool is_token(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// True when a comma-separated header value lists `token`.
bool lists(std::string_view value, std::string_view token) {
    // A trailing comma leaves an empty rest, which ends the loop. read_head() relies on this, as
    // read_field() puts a comma after every Connection value.
    while (!value.empty()) {
        auto comma = value.find(',');
        if (same_text(trimmed(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

Result<void> read_request_line(std::string_view line, Head& head, bool& http10) {
    // "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10, so the target is the 10 - 3 - 1 = 6
    // characters between them. With a third space the target would contain one and is refused
    // below.
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return Error("malformed request line");
    head.method = std::string(line.substr(0, first));
    std::string_view target = line.substr(first + 1, last - first - 1);
    std::string_view protocol = line.substr(last + 1);
    if (!is_token(head.method)) return Error("malformed method");
    if (target.empty() || target.front() != '/' || target.find(' ') != std::string_view::npos)
        return Error("malformed target");
    if (protocol == "HTTP/1.0") {
        http10 = true;
    } else if (protocol != "HTTP/1.1") {
        return Error("not HTTP/1.x");
    }
    head.path = std::string(target.substr(0, target.find('?')));
    return {};
}

Result<void> read_field(std::string_view line, Head& head, bool& length_seen, std::string& connection) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return Error("malformed header");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimmed(line.substr(colon + 1));
    if (same_text(name, "content-length")) {
        std::size_t length = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        // from_chars takes no sign or leading blank, stops at the first non-digit and reports
        // overflow, so "+5", "5x" and a number too large for size_t all fail. A second
        // Content-Length is refused even if it repeats the first.
        if (error != std::errc() || end != value.data() + value.size() || value.empty() || length_seen)
            return Error("malformed Content-Length");
        if (length > BODY_MAX) return Error("body over 4096 bytes");
        head.length = length;
        length_seen = true;
    } else if (same_text(name, "transfer-encoding")) {
        return Error("chunked bodies are not taken");
    } else if (same_text(name, "content-type")) {
        head.content_type = std::string(value);
    } else if (same_text(name, "connection")) {
        // Connection may come on several lines. Joined by commas they read as one list, which
        // read_head() searches after the last line.
        connection += std::string(value) + ",";
    } else if (same_text(name, "expect")) {
        if (!same_text(value, "100-continue")) return Error("unknown expectation");
        head.expect_continue = true;
    }
    return {};
}

} // namespace

Result<std::optional<Head>> read_head(std::string_view in) {
    auto end = in.find("\r\n\r\n");
    // A line ended by a bare LF can never complete the head, so it is
    // refused as soon as it arrives rather than when the time-out ends it.
    std::string_view head_part = in.substr(0, end == std::string_view::npos ? in.size() : end);
    for (auto at = head_part.find('\n'); at != std::string_view::npos; at = head_part.find('\n', at + 1))
        if (at == 0 || head_part[at - 1] != '\r') return Error("line ended without CR in the request head");
    if (end == std::string_view::npos) {
        // Without this limit a sender that never ends its head would have the caller collect bytes
        // without bound.
        if (in.size() >= HEAD_MAX) return Error("request head over 8192 bytes");
        return std::optional<Head>();
    }
    if (end + 4 > HEAD_MAX) return Error("request head over 8192 bytes");
    Head head;
    head.size = end + 4;
    // Keeps the CRLF of the last line but not the blank line, so the search for an end of line
    // below succeeds on every pass.
    std::string_view rest = in.substr(0, end + 2);
    bool http10 = false, length_seen = false;
    std::string connection;
    for (bool first = true; !rest.empty(); first = false) {
        auto eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        // The length 3 is given because the text contains a NUL, at which a plain literal would
        // end. What this catches is a lone CR or a NUL within a line.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            return Error("malformed header");
        if (first) {
            TRY(read_request_line(line, head, http10));
        } else {
            TRY(read_field(line, head, length_seen, connection));
        }
    }
    // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
    // "keep-alive".
    head.keep_alive = http10 ? lists(connection, "keep-alive") : !lists(connection, "close");
    return std::optional<Head>(std::move(head));
}

bool is_json(std::string_view content_type) {
    // Parameters are cut off first: "Application/JSON; charset=utf-8" is compared as
    // "Application/JSON".
    return same_text(trimmed(content_type.substr(0, content_type.find(';'))), "application/json");
}

} // namespace talvenor::collect
