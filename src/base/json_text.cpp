/*
 * Copies runs of plain bytes in one piece and stops only at a byte that needs an escape.
 */
#include "base/json_text.h"

namespace talvenor::json {

void append_string(std::string& out, std::string_view value) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Unsigned, since bytes from 0x80 up would be negative in a signed char and pass for
        // control characters.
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

} // namespace talvenor::json
