// SHA-256 throughput: digest over 1 GiB in memory, verify over a 1 GiB file
// in the page cache, and openssl's own command on the same file as the peer.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "data.h"
#include "lib/install/verify.h"

namespace talvenor {
namespace {

constexpr std::size_t SIZE = bench::GIB;

const std::vector<std::uint8_t>& data() { return bench::gib_of_data(); }

// The file on disk and a release that lists it alone, with the hash taken from the same bytes in
// memory, so `verify` has a matching answer to find.
struct BigFile {
    // The process id keeps runs at the same time from sharing a file.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("talvenor-bench-" + std::to_string(getpid()));
    Release release;
    BigFile() {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data().data()), SIZE);
        Asset a;
        // Only the file name, because `verify` is given the parent directory as its root.
        a.path = path.filename();
        a.size = SIZE;
        a.hash = digest(data());
        release.files.push_back(a);
    }
    ~BigFile() { std::filesystem::remove(path); }
};

// Built on first use and shared by the file benchmarks, so the gigabyte is written once; the
// destructor removes it when the program exits normally.
BigFile& big_file() {
    static BigFile file;
    return file;
}

void BM_digest_memory(benchmark::State& state) {
    // Taken before the loop, so generating the data is not timed.
    const auto& bytes = data();
    for (auto _ : state) benchmark::DoNotOptimize(digest(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}

void BM_verify_file(benchmark::State& state) {
    // Also outside the loop: the first call writes and hashes the whole file.
    auto& file = big_file();
    for (auto _ : state) {
        auto result = verify(file.path.parent_path(), file.release);
        if (!result) state.SkipWithError(result.error().text().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}

void BM_openssl_dgst_file(benchmark::State& state) {
    auto& file = big_file();
    // The time includes starting a shell and the command, which is spread over a full gigabyte of
    // hashing.
    std::string command = "openssl dgst -sha256 " + file.path.string() + " >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}

// A second peer, run the same way on the same file.
void BM_sha256sum_file(benchmark::State& state) {
    auto& file = big_file();
    std::string command = "sha256sum " + file.path.string() + " >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}

BENCHMARK(BM_digest_memory)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_verify_file)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
// Real time matters here: the hashing runs in a child process, whose CPU time the benchmark's own
// CPU clock does not include.
BENCHMARK(BM_openssl_dgst_file)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
// Runs once instead of for at least two seconds, so this figure is a single sample.
BENCHMARK(BM_sha256sum_file)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
} // namespace talvenor
