/*
 * Turns a request into a decision and a reply into bytes, doing no input or output itself. The
 * checks on path, method and body end in a Reply to send at once or a Change for the store. The
 * response text is built separately, so a reply made later takes the same way out.
 */
#include "collect/exchange.h"

namespace talvenor::collect {

namespace {

constexpr std::string_view PATH = "/measure";

std::string_view reason(int status) {
    switch (status) {
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

} // namespace

Meaning answer(const Head& head, std::string_view body) {
    if (head.path == PATH) {
        if (head.method != "POST") return Reply{405, "use POST\n", "POST"};
        if (!is_json(head.content_type)) return refused(Error("Content-Type is not application/json"));
        auto event = read_message(body);
        if (!event) return refused(event.error());
        return Change{Change::Kind::add, std::move(*event)};
    }
    // The exact path has returned above, so a path with this prefix is longer and the index is in
    // range. "/measurements" has 'm' at index 8 instead of '/', and falls through to 404.
    if (head.path.starts_with(PATH) && head.path[PATH.size()] == '/') {
        if (head.method != "DELETE") return Reply{405, "use DELETE\n", "DELETE"};
        std::string_view client = std::string_view(head.path).substr(PATH.size() + 1);
        if (!is_code(client)) return refused(Error("the client code is not 32 lowercase hexadecimal digits"));
        Change forget{Change::Kind::forget, {}};
        forget.event.client = std::string(client);
        return forget;
    }
    return Reply{404, "not found\n", ""};
}

std::string response(const Reply& reply, bool keep_alive) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
    // A 204 has no body, so it goes out without a type or a length.
    if (reply.status != 204)
        out +=
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(reply.text.size()) + "\r\n";
    if (!reply.allow.empty()) out += "Allow: " + reply.allow + "\r\n";
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    if (reply.status != 204) out += reply.text;
    return out;
}

} // namespace talvenor::collect
