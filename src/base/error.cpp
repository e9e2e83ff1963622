/*
 * Turns errno values into coded errors and walks the chain of causes, from the outermost message
 * inwards, to find a code or join the text.
 */
#include "base/error.h"

#include <cstring>

namespace talvenor {

// strerror may share one buffer between threads; the description table does not.
Error Error::from_errno(int code) {
    const char* text = strerrordesc_np(code);
    return Error(text ? text : "Unknown error " + std::to_string(code), Kind::system, code);
}

// The outer error stays plain with code() 0; the errno value sits in its cause, so look it up
// through root_code().
Error Error::from_errno(std::string message, int code) { return Error(std::move(message), from_errno(code)); }

Error Error::from_errno(int code, const std::filesystem::path& path) {
    Error bare = from_errno(code);
    return Error(bare.message(), Kind::system, code, Error(path.string()));
}

// The result points into this chain and must not outlive it; null when every link is plain.
const Error* Error::root_code() const {
    const Error* found = nullptr;
    for (const Error* e = this; e; e = e->cause())
        if (e->kind() != Kind::plain) found = e;
    return found;
}

std::string Error::text() const {
    std::string out = message_;
    for (const Error* e = cause(); e; e = e->cause()) {
        out += ": ";
        out += e->message();
    }
    return out;
}

} // namespace talvenor
