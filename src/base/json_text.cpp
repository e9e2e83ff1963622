/*
 * Builds compact JSON by appending to one string; keys and texts of a record go through the same
 * escaping, and only the punctuation is written directly.
 */
#include "base/json_text.h"

namespace talvenor::json {

void append_string(std::string& out, std::string_view value) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the run not yet copied: for a"b the quote at index 1 copies a and sets this to 2; b
    // follows after the loop.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped.
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(value.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    out.append(value.substr(plain));
    out.push_back('"');
}

std::string text_record(std::initializer_list<std::pair<std::string_view, TextValue>> fields) {
    std::string out = "{";
    for (const auto& [key, value] : fields) {
        if (out.size() > 1) out += ',';
        append_string(out, key);
        out += ':';
        if (const auto* text = std::get_if<std::string_view>(&value)) {
            append_string(out, *text);
            continue;
        }
        out += '[';
        for (const std::string& item : std::get<std::span<const std::string>>(value)) {
            // An item ends in a quotation mark, so a bracket in last place means the list is still
            // empty.
            if (out.back() != '[') out += ',';
            append_string(out, item);
        }
        out += ']';
    }
    out += '}';
    return out;
}

} // namespace talvenor::json
