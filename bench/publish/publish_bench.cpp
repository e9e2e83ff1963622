// The publisher's two figures: throughput on a 2 GiB game and the storage a
// 10 MiB edit in the middle of a 256 MiB file adds. The data is pseudo-random
// (incompressible, no repeats), so no object is shared by chance.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "publish_lib/builder.h"
#include "publish_lib/keys.h"

namespace talvenor::publish {
namespace {

namespace fs = std::filesystem;

// Owns a temporary directory for the length of one scope. The game and server trees of a benchmark
// live beneath it, so it must be declared before anything that uses its path.
class Scratch {
public:
    Scratch() {
        // mkdtemp overwrites the six X characters in place and creates the directory, which is why
        // the pattern is a mutable string and is copied to path_ only afterwards.
        std::string pattern = (fs::temp_directory_path() / "talvenor-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would terminate the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The output depends only on n and seed, so the same arguments give the same bytes on every run.
// The whole buffer is held in memory, up to 1 GiB for the largest file here.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < n; i += 8) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // Each round yields eight bytes, lowest first by shifting, so the data does not depend on
        // the machine's byte order. The second bound cuts the last round short: with n = 10, the
        // round at i = 8 writes two bytes.
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(z >> (8 * k));
    }
    return out;
}

void write(const fs::path& path, const std::string& bytes) {
    // An ofstream does not create missing directories, so the parent is made first; one that
    // already exists is no error.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

SecretKey bench_key() {
    std::array<std::uint8_t, 32> seed{};
    // A constant seed gives every publish call the same key, so successive versions on one server
    // share it.
    seed.fill(7);
    return std::move(*SecretKey::from_seed(seed));
}

Published publish(const fs::path& game, const fs::path& server, const std::string& version) {
    auto published = publish_release(game, server, {version, "stable", "linux", "Выпуск", "Заметки"}, bench_key());
    // Turns a returned error into an exception, so a failed publish stops the run instead of
    // leaving a meaningless figure.
    if (!published) throw std::runtime_error(published.error().text());
    return std::move(*published);
}

// 2 GiB: one 1 GiB archive, 48 files of 16 MiB, 512 files of 512 KiB and the
// executable, roughly the mix of a real game.
void make_large_game(const fs::path& game) {
    write(game / "talvenor.x86_64", random_bytes(64u << 20, 1));
    write(game / "data/world.pak", random_bytes(1u << 30, 2));
    // These 44 files make 704 MiB; with 64 and 1024 MiB above and 256 MiB below, the total is 2048
    // MiB. Each file has its own seed (1, 2, 10 to 53, 100 to 611), so no two repeat the same
    // data.
    for (int i = 0; i < 44; ++i)
        write(game / ("data/levels/" + std::to_string(i) + ".pak"), random_bytes(16u << 20, 10 + i));
    for (int i = 0; i < 512; ++i)
        write(game / ("data/sounds/" + std::to_string(i) + ".ogg"), random_bytes(512u << 10, 100 + i));
}

void BM_Publish2GiB(benchmark::State& state) {
    Scratch scratch;
    fs::path game = scratch.path() / "game";
    make_large_game(game);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        fs::path server = scratch.path() / "server";
        // Every iteration must start without a server tree. Otherwise the second would find the
        // objects of the first and measure the republish case instead.
        fs::remove_all(server);
        bytes = publish(game, server, "1.0.0").bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["GiB"] = static_cast<double>(bytes) / (1u << 30);
}
// Two fixed iterations bound the run time, and real time makes the rate one of elapsed time, not
// of the main thread's CPU time.
BENCHMARK(BM_Publish2GiB)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The same game published again with a new version: every object exists, so
// this is cutting and hashing without writing.
void BM_Republish2GiB(benchmark::State& state) {
    Scratch scratch;
    fs::path game = scratch.path() / "game", server = scratch.path() / "server";
    make_large_game(game);
    // This publish fills the server before timing starts. Its byte count serves for each later
    // iteration too, because the game does not change.
    std::uint64_t bytes = publish(game, server, "1.0.0").bytes;
    int version = 1;
    for (auto _ : state) publish(game, server, "1.0." + std::to_string(version++));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_Republish2GiB)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The result is in the counters, not the time: generating the data and both publishes fall inside
// the timed loop. Counters keep the values of the last iteration.
void BM_StorageGrowth256MiB(benchmark::State& state) {
    constexpr std::size_t large = 256u << 20, region = 10u << 20;
    double growth = 0, objects = 0, written = 0, average = 0;
    for (auto _ : state) {
        // A new directory per iteration keeps objects of an earlier one from lowering the growth.
        Scratch scratch;
        fs::path game = scratch.path() / "game", server = scratch.path() / "server";
        write(game / "talvenor.x86_64", random_bytes(1u << 20, 1));
        std::string world = random_bytes(large, static_cast<std::uint64_t>(state.iterations()) + 5);
        write(game / "data/world.pak", world);
        Published first = publish(game, server, "1.0.0");
        std::string patch = random_bytes(region, 99);
        // Overwrites in place without changing the length: the patch starts at (256 - 10) / 2 =
        // 123 MiB and ends at 133 MiB, leaving the data on both sides as it was.
        std::copy(patch.begin(), patch.end(), world.begin() + (large - region) / 2);
        write(game / "data/world.pak", world);
        Published second = publish(game, server, "1.0.1");
        growth = static_cast<double>(second.written_bytes) / (1u << 20);
        written = static_cast<double>(second.written.size());
        // The average is taken over the large file alone, so the 1 MiB executable does not distort
        // it. If the file were cut into 64 objects, the figure would be 256 / 64 = 4 MiB.
        for (const auto& asset : first.release.files)
            if (asset.path == "data/world.pak")
                average = static_cast<double>(large) / (1u << 20) / static_cast<double>(asset.objects.size());
        objects = static_cast<double>(first.objects);
    }
    state.counters["changed_MiB"] = static_cast<double>(region) / (1u << 20);
    // Read this against changed_MiB: whatever exceeds 10 is the storage cost beyond the edit
    // itself.
    state.counters["new_MiB"] = growth;
    state.counters["new_objects"] = written;
    state.counters["objects_v1"] = objects;
    state.counters["avg_object_MiB"] = average;
}
BENCHMARK(BM_StorageGrowth256MiB)->Unit(benchmark::kSecond)->Iterations(3);

} // namespace
} // namespace talvenor::publish
