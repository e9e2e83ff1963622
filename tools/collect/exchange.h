#pragma once
// What one whole request means, and the bytes of each answer. The routes:
//   POST   /measure         one message; 204 once it is stored, 400 when it
//                           is refused, so the launcher drops it
//   DELETE /measure/CLIENT  every event of that client code; 204 once done
// Anything else is 404, or 405 for another method on these paths.

#include <string>
#include <string_view>
#include <variant>

#include "collect/request.h"
#include "collect/store.h"

namespace talvenor::collect {

struct Reply {
    int status = 0;
    std::string text;  // the body, plain text; empty for 204
    std::string allow; // the Allow header of a 405
};

// An answer at once, or a change the writer stores before the answer 204.
using Meaning = std::variant<Reply, Change>;

Meaning answer(const Head& head, std::string_view body);

// The whole response; `keep_alive` false adds "Connection: close".
std::string response(const Reply& reply, bool keep_alive);

// The answers the loop sends without a request of its own.
inline Reply stored() { return {204, "", ""}; }
inline Reply unavailable() { return {503, "the database cannot take events now\n", ""}; }
inline Reply refused(const Error& error) { return {400, error.text() + "\n", ""}; }

} // namespace talvenor::collect
