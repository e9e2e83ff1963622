/*
 * Asks the wharf API for a channel's latest version and accepts only a UTF-8 JSON object whose
 * "latest" is a string that `number` accepts. `itch` does the exchange and hands the body, read
 * under a size limit, to `parse_itch_reply`, which needs no connection.
 */
#include "lib/catalogue/itch.h"

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "base/utf8.h"
#include "build_config.h"
#include "lib/catalogue/version.h"

namespace talvenor {

std::string form_encode(std::string_view text) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte above 127 does not become a negative index into DIGITS. "é" in
    // UTF-8 gives "%C3%A9", and the "/" between account and game gives "%2F".
    for (unsigned char c : text) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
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
    if (!base.is_secure()) return Error("Требуется HTTPS");

    std::string target = options.target.empty() ? std::string(build::ITCH_TARGET) : options.target;
    auto http = TRY(HttpClient::create(options.http));

    HttpRequest request;
    request.url =
        options.base + "/wharf/latest?target=" + form_encode(target) + "&channel_name=" + form_encode(channel);
    request.timeout = options.timeout;
    request.deadline = Deadline::whole;
    auto response = TRY(http.send(std::move(request)));
    TRY(response.check_status());
    std::string body = TRY(response.read_all(MAX_ITCH_REPLY_SIZE));
    return parse_itch_reply(body);
}

Result<std::string> parse_itch_reply(std::string_view body) {
    // Checked before parsing, so bad bytes get this fixed message instead of the parser's.
    if (!is_utf8(body)) return Error("stream did not contain valid UTF-8");
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return Error(error.what());
    }
    // An array or a bare number is valid JSON too, but has no version to look up.
    if (!reply.is_object()) return Error("Нет версии");
    auto latest = reply.find("latest");
    if (latest == reply.end() || !latest->is_string()) return Error("Нет версии");

    std::string version = latest->get<std::string>();
    // Only the check matters here; the parsed value is dropped and the text returned.
    TRY(number(version));
    return version;
}

} // namespace talvenor
