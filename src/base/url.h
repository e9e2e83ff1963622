#pragma once
// Absolute URLs, parsed and resolved by curl's URL parser, so the launcher
// reads addresses exactly the way its HTTP client sends them.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvenor {

class Url {
public:
    // Any scheme is accepted; a text without one is not an absolute URL and
    // fails with the parser's message.
    static Result<Url> parse(std::string_view text);

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&&) noexcept = default;
    Url& operator=(Url&&) noexcept = default;
    ~Url() = default;

    std::string scheme() const; // lowercase
    std::string host() const;   // empty when the URL has none
    std::string text() const;   // the normalised form

    // The reference resolved against this URL, for example "/download/x"
    // replaces the path.
    Result<Url> resolve(std::string_view reference) const;

    // https, or http to this machine only (a stand-in for tests and the
    // demo): the rule for every address whose answers the launcher trusts.
    bool is_secure() const;

private:
    struct Free {
        void operator()(void* handle) const;
    };
    explicit Url(void* handle) : handle_(handle) {}
    std::string part(int which) const;
    std::unique_ptr<void, Free> handle_;
};

// The file: address of an absolute path, every byte but the unreserved
// ones and "/" percent-encoded, so that spaces, "#" and Cyrillic names
// reach the desktop's handler intact.
std::string file_uri(const std::filesystem::path& path);

} // namespace talvenor
