// Throughput of Feed::fetch streaming a 1 GiB object from nginx on 127.0.0.1
// into nowhere, against `curl -o /dev/null` on the same URL in the same run.
// Run: lib_bench --benchmark_filter=Fetch

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/catalogue/feed.h"
#include "support/fixtures.h"
#include "support/nginx.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t SIZE = std::uint32_t{1} << 30;
const std::string HASH(64, 'b');

// nginx on a free port, as the tests start it (tools/nginx/serve.py's
// configuration), serving one object from a temporary directory; stopped and
// cleaned up when the program ends.
struct Server {
    test::TempDir root; // declared first, so removed after nginx has stopped
    std::optional<test::Nginx> nginx;

    Server() {
        fs::create_directories(root / "objects");
        {
            // Zeros from a sparse file: nginx sends them from the page cache,
            // so the client is what gets measured.
            std::ofstream object(root / "objects" / HASH, std::ios::binary);
            object.seekp(SIZE - 1);
            object.put('\0');
        }
        nginx.emplace(root.path());
    }
    std::string url() const { return nginx->url(); }
};

Server& nginx() {
    static Server server;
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
