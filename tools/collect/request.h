#pragma once
// The head of an HTTP/1.x request, read from the bytes a connection has
// received so far. Pure: the server's loop owns the sockets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvenor::collect {

inline constexpr std::size_t HEAD_MAX = 8192;

struct Head {
    std::string method;
    std::string path;         // the target without its query
    std::string content_type; // empty when the request has none
    std::size_t length = 0;   // the body's Content-Length, 0 when none
    bool keep_alive = true;
    bool expect_continue = false;
    std::size_t size = 0; // bytes of the head, its blank line included
};

// The head at the start of `in` once it has arrived whole, or none while
// more bytes are needed. An error means the request cannot be taken: a
// malformed head, one over HEAD_MAX bytes, a body announced over 4096 bytes
// or one sent in chunks. The server answers 400 to it and closes.
Result<std::optional<Head>> read_head(std::string_view in);

// True when a Content-Type names JSON: "application/json" in any case,
// parameters such as a charset allowed.
bool is_json(std::string_view content_type);

} // namespace talvenor::collect
