#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace talvenor::test {

namespace fs = std::filesystem;

namespace {

std::string find_nginx() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (::access(candidate, X_OK) == 0) return candidate;
    throw std::runtime_error("nginx is not installed (Debian package nginx)");
}

// A port nobody listens on right now; another process could take it before
// nginx does, which the start-up loop below retries.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The same caching rules as docs/hosting.md; tests check the headers.
std::string configuration(const fs::path& prefix, const fs::path& root, std::uint16_t port,
                          const std::optional<NginxTls>& tls) {
    std::string listen = "        listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl http2;\n" : ";\n");
    if (tls)
        listen += "        ssl_certificate " + tls->certificate.string() + ";\n        ssl_certificate_key " +
                  tls->key.string() + ";\n";
    std::string p = prefix.string();
    return "daemon off;\n"
           "master_process off;\n"
           "worker_processes 1;\n"
           "pid " + p + "/nginx.pid;\n"
           "error_log " + p + "/error.log warn;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "    log_format ranges '$request_method\\t$uri\\t$status\\t$body_bytes_sent\\t$http_range\\t"
           "$sent_http_content_range\\t$server_protocol\\t$connection';\n"
           "    access_log " + p + "/access.log ranges;\n"
           "    client_body_temp_path " + p + "/body;\n"
           "    proxy_temp_path " + p + "/proxy;\n"
           "    fastcgi_temp_path " + p + "/fastcgi;\n"
           "    uwsgi_temp_path " + p + "/uwsgi;\n"
           "    scgi_temp_path " + p + "/scgi;\n"
           "    default_type application/octet-stream;\n"
           "    sendfile on;\n"
           "    server {\n"
           + listen +
           "        root " + root.string() + ";\n"
           "        max_ranges 1;\n"
           "        location ~ /\\. { return 404; }\n"
           "        location ~ \"^/objects/[0-9a-f]{64}$\" {\n"
           "            add_header Cache-Control \"public, max-age=31536000, immutable\" always;\n"
           "        }\n"
           "        location ~ ^/[a-z]+-[a-z]+\\.signed$ {\n"
           "            add_header Cache-Control \"no-cache\" always;\n"
           "        }\n"
           "        location ~ ^/download/(launcher\\.signed|talvenor-launcher-[a-z]+\\.zip)$ {\n"
           "            add_header Cache-Control \"no-cache\" always;\n"
           "        }\n"
           "        location / { return 404; }\n"
           "    }\n"
           "}\n";
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string field(std::string value) { return value == "-" ? std::string() : value; }

} // namespace

Nginx::Nginx(const fs::path& root, std::optional<NginxTls> tls) : tls_(tls.has_value()) {
    std::string nginx = find_nginx();
    fs::path absolute_root = fs::absolute(root);
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        fs::path conf = prefix_ / "nginx.conf";
        write_file(conf, configuration(prefix_.path(), absolute_root, port_, tls));
        fs::remove(prefix_ / "error.log");
        std::string prefix_arg = prefix_.path().string() + "/";
        std::string error_log = (prefix_ / "error.log").string();
        std::vector<std::string> args = {nginx, "-p", prefix_arg, "-c", conf.string(), "-e", error_log};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, nginx.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start nginx");
        // Bounded wait for the listening socket; nginx binds within milliseconds.
        for (int poll = 0; poll < 1000; ++poll) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (accepts(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string log = slurp(prefix_ / "error.log");
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (log.find("Address already in use") == std::string::npos)
            throw std::runtime_error("nginx did not start: " + log);
    }
    throw std::runtime_error("nginx found no free port");
}

Nginx::~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string Nginx::url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

std::vector<Access> Nginx::requests(std::size_t at_least) const {
    std::vector<Access> found;
    for (int poll = 0; poll < 500; ++poll) {
        found.clear();
        std::istringstream lines(slurp(prefix_ / "access.log"));
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> parts;
            std::size_t start = 0;
            for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
                parts.push_back(line.substr(start, tab - start));
            parts.push_back(line.substr(start));
            if (parts.size() != 8) continue;
            found.push_back({parts[0], parts[1], std::stoi(parts[2]), std::stoull(parts[3]), field(parts[4]),
                             field(parts[5]), parts[6], std::stoull(parts[7])});
        }
        if (found.size() >= at_least) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
}

std::uint64_t Nginx::body_bytes(std::size_t at_least) const {
    std::uint64_t total = 0;
    for (const auto& access : requests(at_least)) total += access.body_bytes;
    return total;
}

} // namespace talvenor::test
