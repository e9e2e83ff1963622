#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/http.h"
#include "support/waiting.h"

extern char** environ;

namespace talvenor::test {

namespace fs = std::filesystem;

namespace {

// A port nobody listens on right now; another process could take it before
// nginx does, which the start-up loop below retries.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Zeroing leaves the port at 0, which asks the kernel to pick a free one; getsockname then
    // reads the choice back.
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

// Any failure reads as "not yet", which lets the start-up loop simply poll again. No request is
// sent over the connection.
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

// The compiler names this file by its absolute path, so the script is found
// from the source tree whichever build directory the test runs in.
std::string serve_script() {
    // For example, /src/tests/support/../../tools/nginx/serve.py becomes
    // /src/tools/nginx/serve.py.
    return (fs::path(__FILE__).parent_path() / "../../tools/nginx/serve.py").lexically_normal();
}

// A file that cannot be opened gives an empty string, so a log that does not exist yet reads as
// having no lines.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string field(std::string value) { return value == "-" ? std::string() : value; }

} // namespace

// The configuration is tools/nginx/serve.py's, shared with the other tests,
// the benchmarks and the demo; it writes it and then becomes nginx, so pid_
// is nginx's own.
Nginx::Nginx(const fs::path& root, std::optional<NginxTls> tls) : tls_(tls.has_value()) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        fs::remove(prefix_ / "error.log");
        fs::remove(prefix_ / "nginx.pid");
        std::vector<std::string> args = {"python3",   serve_script(),
                                         "--prefix",  prefix_.path().string(),
                                         "--root",    fs::absolute(root).string(),
                                         "--port",    std::to_string(port_),
                                         "--updates", ""};
        if (tls) {
            args.insert(args.end(),
                        {"--tls", fs::absolute(tls->certificate).string(), fs::absolute(tls->key).string()});
        }
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start tools/nginx/serve.py");
        // nginx binds within milliseconds; the bound is only for an nginx
        // that never does, however loaded the machine. It writes its pid
        // file once it has bound: until then what accepts on the port may
        // be another test's server, which took the port in between and which
        // nginx's own retries of the bind would wait on.
        for (auto until = std::chrono::steady_clock::now() + test::GENEROUS;
             std::chrono::steady_clock::now() < until;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (fs::exists(prefix_ / "nginx.pid") && accepts(port_)) return;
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
    // kill() with -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string Nginx::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Access> Nginx::logged() const {
    std::vector<Access> found;
    std::istringstream lines(slurp(prefix_ / "access.log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            parts.push_back(line.substr(start, tab - start));
        parts.push_back(line.substr(start));
        // serve.py's LOG_FIELDS: end, duration, method, uri, status, sent,
        // range, content_range, protocol, connection, bytes_sent, tls,
        // reused.
        if (parts.size() != 13) continue;
        double end = std::stod(parts[0]);
        found.push_back({parts[2], parts[3], std::stoi(parts[4]), std::stoull(parts[5]), field(parts[6]),
                         field(parts[7]), parts[8], std::stoull(parts[9]), end - std::stod(parts[1]), end,
                         field(parts[11]), parts[12] == "r"});
    }
    return found;
}

std::vector<Access> Nginx::logged_when(const std::function<bool(const std::vector<Access>&)>& done) const {
    // nginx writes a request's line when it ends, a moment after the client
    // has its answer.
    std::vector<Access> found = logged();
    for (auto until = std::chrono::steady_clock::now() + test::GENEROUS;
         !done(found) && std::chrono::steady_clock::now() < until; found = logged())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return found;
}

std::vector<Access> Nginx::requests(std::size_t at_least) const {
    return logged_when([&](const std::vector<Access>& found) { return found.size() >= at_least; });
}

std::uint64_t Nginx::body_bytes(std::size_t at_least) const {
    std::uint64_t total = 0;
    for (const auto& access : requests(at_least)) total += access.body_bytes;
    return total;
}

std::uint64_t Nginx::mark() const {
    auto client = HttpClient::create();
    if (!client) throw std::runtime_error(client.error().text());
    (void)client->get(url() + "/.mark");
    auto marked = [](const std::vector<Access>& found) {
        return std::ranges::find(found, std::string("/.mark"), &Access::uri) != found.end();
    };
    auto found = logged_when(marked);
    auto at = std::ranges::find(found, std::string("/.mark"), &Access::uri);
    if (at == found.end()) throw std::runtime_error("nginx never logged the mark");
    return at->connection;
}

std::uint64_t Nginx::body_bytes_since(std::uint64_t mark, std::uint64_t at_least) const {
    auto since = [&](const std::vector<Access>& found) {
        std::uint64_t total = 0;
        for (const auto& access : found)
            if (access.connection > mark) total += access.body_bytes;
        return total;
    };
    return since(logged_when([&](const std::vector<Access>& found) { return since(found) >= at_least; }));
}

} // namespace talvenor::test
