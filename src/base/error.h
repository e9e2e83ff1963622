#pragma once
// Errors are values. An Error is a message with an optional chain of causes;
// its text is the outer message followed by each cause after ": ".

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace talvenor {

class Error {
public:
    // Where a code came from, so that callers can tell causes apart by code
    // rather than by their (English) wording.
    enum class Kind {
        plain,  // the launcher's own message, no code
        system, // an errno value
        curl,   // a CURLcode of the HTTP client
        http,   // an HTTP status the server answered with
    };

    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
    Error(std::string message, Kind kind, int code) : message_(std::move(message)), kind_(kind), code_(code) {}
    Error(std::string message, Kind kind, int code, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))), kind_(kind),
          code_(code) {}

    // An error of the operating system: errno's own wording.
    static Error from_errno(int code);
    // Context on top of the system error, like "cannot read x: No such file or directory".
    static Error from_errno(std::string message, int code);
    // A failed call on a file: the system's wording, then the file it was
    // called on, like "Permission denied: /home/a/.config/x/settings.json".
    // The path is a cause of the coded error, so a message on top of it
    // still comes first and the code is still found by root_code().
    static Error from_errno(int code, const std::filesystem::path& path);

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    Kind kind() const { return kind_; }
    int code() const { return code_; }
    // The innermost error of the chain that carries a code, if any.
    const Error* root_code() const;
    std::string text() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    Kind kind_ = Kind::plain;
    int code_ = 0;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(Error error) : std::expected<T, Error>(std::unexpect, std::move(error)) {}
};

namespace detail {
template <class T>
T take_value(Result<T>&& result) {
    return std::move(*result);
}
inline void take_value(Result<void>&&) {}
} // namespace detail

// Wraps the error of a result in a context message; a success passes unchanged.
template <class T>
Result<T> context(Result<T> result, std::string message) {
    if (result) return result;
    return Error(std::move(message), std::move(result).error());
}

// Names the file a descriptor call failed on, for the wrappers that see only
// the descriptor: a bare system error gets the path, any other passes unchanged.
template <class T>
Result<T> naming(Result<T> result, const std::filesystem::path& path) {
    if (result) return result;
    const Error& error = result.error();
    if (error.kind() != Error::Kind::system || error.cause()) return result;
    return Error::from_errno(error.code(), path);
}

} // namespace talvenor

// Evaluates a Result; on failure returns its error from the enclosing function,
// on success yields the value. Each use names its result apart, so that a TRY
// inside another's expression does not shadow the outer one's.
#define TRY(expression) TALVENOR_TRY_NAMED(expression, TALVENOR_TRY_NAME(__COUNTER__))
#define TALVENOR_TRY_NAME(counter) TALVENOR_TRY_JOIN(try_result_, counter)
#define TALVENOR_TRY_JOIN(a, b) a##b
#define TALVENOR_TRY_NAMED(expression, name)             \
    ({                                                   \
        auto name = (expression);                        \
        if (!name) return std::move(name).error();       \
        ::talvenor::detail::take_value(std::move(name)); \
    })
