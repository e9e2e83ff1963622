#pragma once
// A real nginx on 127.0.0.1 serving a directory at its root the way
// docs/hosting.md describes (tools/nginx/serve.py writes the configuration),
// with an access log that records every request's byte range, so tests can
// check ranges and count the bytes a client downloaded.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace talvenor::test {

struct Access {
    std::string method;
    std::string uri;
    int status = 0;
    std::uint64_t body_bytes = 0;
    std::string range;         // the request's Range header, empty when none
    std::string content_range; // the response's Content-Range header, empty when none
    std::string protocol;      // "HTTP/1.1", "HTTP/2.0"
    std::uint64_t connection = 0;
    // When nginx read the request and sent the answer's last byte, in seconds.
    double start = 0, end = 0;
    std::string tls;      // "TLSv1.3", empty over plain HTTP
    bool resumed = false; // the connection resumed a TLS session
};

// A certificate and its key in PEM files, for serving over HTTPS with HTTP/2.
struct NginxTls {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class Nginx {
public:
    // Starts nginx on a free port with `root` as the document root. Throws
    // std::runtime_error, with nginx's own error log, when it cannot start.
    explicit Nginx(const std::filesystem::path& root, std::optional<NginxTls> tls = std::nullopt);
    ~Nginx(); // stops nginx and waits for it
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (https with TLS), without a trailing "/".
    std::string url() const;

    // The requests logged so far. nginx logs a request just after its
    // response, so a caller that has made n requests passes n to wait for them.
    std::vector<Access> requests(std::size_t at_least = 0) const;
    // The body bytes of every logged request.
    std::uint64_t body_bytes(std::size_t at_least = 0) const;
    // A request made now, once nginx has logged it: its connection's number,
    // below that of every connection opened after this call. A client's
    // request that ends (and is logged) late, after the client has gone,
    // then cannot be counted for the requests that come after the mark.
    std::uint64_t mark() const;
    // The body bytes sent on connections opened after `mark`, once they
    // come to `at_least`.
    std::uint64_t body_bytes_since(std::uint64_t mark, std::uint64_t at_least = 0) const;

private:
    std::vector<Access> logged() const;
    // The log once `done` holds for it, or when the wait gives up.
    std::vector<Access> logged_when(const std::function<bool(const std::vector<Access>&)>& done) const;

    TempDir prefix_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

} // namespace talvenor::test
