/*
 * Asks the server at options.base for the latest version of one channel and returns it as text.
 * itch checks the address, builds the query with form_encode, sends it with a time limit and
 * passes the size-capped body to parse_itch_reply, which works on bytes alone and can run without
 * a network. That parser tests the encoding, then the JSON, then the version. Calls share no
 * state, and a failed step returns its error at once.
 */
#include "lib/itch.h"

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "lib/url.h"
#include "lib/version.h"

namespace talvenor {
namespace {

// A strict UTF-8 check: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        std::size_t length;
        // The lead byte narrows only the second byte's range. ED A0 80 would be the surrogate
        // U+D800, and it is refused because A0 is above 9F.
        unsigned char low = 0x80, high = 0xbf;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        // Must precede the reads of p[1] and beyond: a text ending in E2 82 has two bytes left
        // where three are needed.
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xbf) return false;
        p += length;
    }
    return true;
}

} // namespace

std::string form_encode(std::string_view text) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte above 7F gives a valid index into DIGITS: C3 A9 becomes "%C3%A9".
    for (unsigned char c : text) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '*' || c == '-' || c == '.' || c == '_';
        if (kept) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += DIGITS[c >> 4];
            out += DIGITS[c & 15];
        }
    }
    return out;
}

Result<std::string> itch(std::string_view channel, const ItchOptions& options) {
    // The same rule as the release feed: the answer decides what the player
    // is told to download, so only a stand-in on this machine may skip TLS.
    auto base = TRY(Url::parse(options.base));
    if (base.scheme() != "https" && !(base.scheme() == "http" && base.host() == "127.0.0.1"))
        return Error("Требуется HTTPS");

    std::string target = options.target.empty() ? std::string(build::ITCH_TARGET) : options.target;
    auto http = TRY(HttpClient::create(options.http));

    HttpRequest request;
    request.url = options.base + "/wharf/latest?target=" + form_encode(target) +
                  "&channel_name=" + form_encode(channel);
    request.timeout = options.timeout;
    request.deadline = Deadline::whole;
    auto response = TRY(http.send(std::move(request)));
    TRY(response.check_status());
    std::string body = TRY(response.read_all(MAX_ITCH_REPLY_SIZE));
    return parse_itch_reply(body);
}

Result<std::string> parse_itch_reply(std::string_view body) {
    if (!is_utf8(body)) return Error("stream did not contain valid UTF-8");
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return Error(error.what());
    }
    // A bare value or an array gets the same answer as an object whose "latest" is absent or not a
    // string, such as 12.
    if (!reply.is_object()) return Error("Нет версии");
    auto latest = reply.find("latest");
    if (latest == reply.end() || !latest->is_string()) return Error("Нет версии");

    std::string version = latest->get<std::string>();
    // Called only for its check; the version is returned exactly as it was received.
    TRY(number(version));
    return version;
}

} // namespace talvenor
