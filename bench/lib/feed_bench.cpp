// Throughput of Feed::fetch streaming a 1 GiB object from nginx on 127.0.0.1
// into nowhere, against `curl -o /dev/null` on the same URL in the same run.
// Run: lib_bench --benchmark_filter=Fetch

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/feed.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t SIZE = std::uint32_t{1} << 30;
const std::string HASH(64, 'b');

std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// nginx in the foreground on a free port, serving one object from a temporary
// directory; stopped and cleaned up when the program ends.
struct Nginx {
    fs::path dir = fs::temp_directory_path() / ("talvenor-feed-bench-" + std::to_string(getpid()));
    std::uint16_t port = free_port();
    pid_t pid = -1;

    Nginx() {
        fs::create_directories(dir / "root" / "objects");
        {
            // Zeros from a sparse file: nginx sends them from the page cache,
            // so the client is what gets measured.
            std::ofstream object(dir / "root" / "objects" / HASH, std::ios::binary);
            object.seekp(SIZE - 1);
            object.put('\0');
        }
        std::ofstream(dir / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
            << ";\nerror_log " << (dir / "error.log").string() << ";\nevents {}\nhttp {\n"
            << "  access_log off;\n  sendfile on;\n"
            << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
            << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
            << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
            << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
            << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
            << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << (dir / "root").string()
            << ";\n  }\n}\n";
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (std::system(("curl -s -o /dev/null " + url() + "/").c_str()) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("nginx did not start; see " + (dir / "error.log").string());
    }
    ~Nginx() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Nginx& nginx() {
    static Nginx server;
    return server;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double fetch_seconds(Feed& feed) {
    auto start = std::chrono::steady_clock::now();
    auto stream = feed.fetch(Chunk{SIZE, HASH}, 0, SIZE);
    if (!stream) throw std::runtime_error(stream.error().text());
    std::vector<std::uint8_t> block(1 << 20);
    std::uint64_t total = 0;
    while (true) {
        auto n = stream->read(block);
        if (!n) throw std::runtime_error(n.error().text());
        total += *n;
        benchmark::DoNotOptimize(block.data());
        if (*n < block.size()) break;
    }
    if (total != SIZE) throw std::runtime_error("short object");
    return seconds_since(start);
}

double curl_seconds() {
    auto start = std::chrono::steady_clock::now();
    std::string command = "curl -s -o /dev/null " + nginx().url() + "/objects/" + HASH;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
    return seconds_since(start);
}

void BM_FetchVersusCurl(benchmark::State& state) {
    auto feed = Feed::create(nginx().url(), // RFC 8032 test key 1; nothing is verified here.
                              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    if (!feed) {
        state.SkipWithError(feed.error().text().c_str());
        return;
    }
    double feed_total = 0, curl_total = 0;
    for (auto _ : state) {
        // Alternating, so both see the same machine state.
        feed_total += fetch_seconds(*feed);
        curl_total += curl_seconds();
    }
    double runs = static_cast<double>(state.iterations());
    double mib = SIZE / double(1 << 20);
    state.counters["feed_MiBps"] = mib * runs / feed_total;
    state.counters["curl_MiBps"] = mib * runs / curl_total;
    state.counters["ratio"] = curl_total / feed_total;
}
BENCHMARK(BM_FetchVersusCurl)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace talvenor
