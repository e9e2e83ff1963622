// Cut search throughput over 1 GiB in memory: the fast search, the plain
// step-by-step rule, and a plain sum of the same bytes as the ceiling that
// memory bandwidth sets.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "data.h"
#include "lib/chunker.h"

namespace talvenor {
namespace {

constexpr std::size_t SIZE = bench::GIB;

const std::vector<std::uint8_t>& data() { return bench::gib_of_data(); }

template <Cut (*search)(std::span<const std::uint8_t>)>
void cut_all(benchmark::State& state) {
    const std::span<const std::uint8_t> bytes = data();
    std::size_t blocks = 0;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < bytes.size(); ++blocks)
            pos += search(bytes.subspan(pos, std::min(MAX_CUT, bytes.size() - pos))).length;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
    state.counters["blocks"] = benchmark::Counter(static_cast<double>(blocks) / static_cast<double>(state.iterations()));
}

void BM_cut(benchmark::State& state) { cut_all<cut>(state); }
void BM_cut_scalar(benchmark::State& state) { cut_all<cut_scalar>(state); }

void BM_memory_sum(benchmark::State& state) {
    const std::uint8_t* bytes = data().data();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < SIZE; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            sum += word;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}

BENCHMARK(BM_cut)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_cut_scalar)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_memory_sum)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

} // namespace
} // namespace talvenor
