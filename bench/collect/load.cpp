// collect-load: posts launcher messages to a collector with many senders at
// once, each on a kept-alive connection, one request at a time as the
// launcher sends them, and says how many were answered 204 per second.
//
//   collect-load --port PORT [--senders 64] [--events 20000] [--seed 1]
//
// Prints one line of JSON: events, accepted (204), other answers, seconds.
// Every event has its own event code (from the seed), so none is a
// duplicate of another.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Settings {
    int port = 0;
    unsigned senders = 64;
    unsigned events = 20000;
    unsigned seed = 1;
};

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string request(const Settings& s, unsigned sender, unsigned n, std::uint64_t at) {
    char client[33], id[33];
    std::snprintf(client, sizeof client, "%08x%08x%016x", s.seed, 0xc1u, (sender * 7919u + n) % 1000u);
    std::snprintf(id, sizeof id, "%08x%08x%016x", s.seed, sender, n);
    std::string body = std::string("{\"client\":\"") + client + "\",\"id\":\"" + id +
                       "\",\"at\":" + std::to_string(at) +
                       ",\"kind\":\"install\",\"os\":\"linux\",\"version\":\"1.4.0\",\"elapsed\":42,\"amount\":" +
                       std::to_string(100000000 + n) + "}";
    return "POST /measure HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one answer: its status, or 0 when the connection ended first. Sets
// `closing` when the server said it closes after this answer.
int answer(int fd, std::string& buffer, bool& closing) {
    std::size_t end;
    char chunk[4096];
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string_view head(buffer.data(), end + 4);
    int status = std::atoi(buffer.c_str() + 9);
    std::size_t length = 0;
    for (std::string_view name : {"Content-Length: ", "content-length: "})
        if (auto at = head.find(name); at != std::string_view::npos)
            length = std::strtoul(buffer.c_str() + at + name.size(), nullptr, 10);
    closing = head.find("Connection: close") != std::string_view::npos;
    while (buffer.size() < end + 4 + length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    buffer.erase(0, end + 4 + length);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        unsigned value = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (name == "--port") s.port = static_cast<int>(value);
        else if (name == "--senders") s.senders = value;
        else if (name == "--events") s.events = value;
        else if (name == "--seed") s.seed = value;
        else {
            std::fprintf(stderr, "collect-load: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (s.port <= 0 || s.senders == 0 || s.events < s.senders) {
        std::fprintf(stderr, "usage: collect-load --port PORT [--senders N] [--events N] [--seed N]\n");
        return 2;
    }
    auto at = static_cast<std::uint64_t>(std::time(nullptr));
    std::atomic<unsigned> accepted = 0, other = 0, failed = 0;
    std::barrier start(static_cast<std::ptrdiff_t>(s.senders) + 1);
    std::vector<std::thread> senders;
    for (unsigned sender = 0; sender < s.senders; ++sender) {
        senders.emplace_back([&, sender] {
            unsigned share = s.events / s.senders + (sender < s.events % s.senders ? 1 : 0);
            int fd = connect_to(s.port);
            std::string buffer;
            start.arrive_and_wait();
            for (unsigned n = 0; n < share; ++n) {
                std::string bytes = request(s, sender, n, at);
                int status = 0;
                // A server may close a kept-alive connection between two
                // requests; the event then goes again on a new one.
                for (int attempt = 0; attempt < 3 && status == 0; ++attempt) {
                    if (fd < 0) fd = connect_to(s.port);
                    bool closing = false;
                    if (fd >= 0 &&
                        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()))
                        status = answer(fd, buffer, closing);
                    if (status == 0 || closing) {
                        if (fd >= 0) ::close(fd);
                        fd = -1;
                        buffer.clear();
                    }
                }
                ++(status == 204 ? accepted : status == 0 ? failed : other);
            }
            if (fd >= 0) ::close(fd);
        });
    }
    start.arrive_and_wait();
    auto began = std::chrono::steady_clock::now();
    for (auto& t : senders) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("{\"events\": %u, \"accepted\": %u, \"other\": %u, \"failed\": %u, \"seconds\": %.4f}\n", s.events,
                accepted.load(), other.load(), failed.load(), seconds);
    return 0;
}
