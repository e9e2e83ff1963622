// Cut search throughput over 1 GiB in memory: the fast search, the plain
// step-by-step rule, and two ceilings: a plain sum of the same bytes, which
// memory bandwidth sets, and the gear lookups alone, which the core sets.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "data.h"
#include "lib/chunker/chunker.h"
#include "lib/chunker/chunker_gear.h"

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
    state.counters["blocks"] =
        benchmark::Counter(static_cast<double>(blocks) / static_cast<double>(state.iterations()));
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

// At -O3 g++ would vectorize this with gathers emulated one lane at a time,
// which is slower than the plain loads being measured.
[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] std::uint64_t lookup_sum(const std::uint8_t* p,
                                                                               const std::uint8_t* stop) {
    const std::uint64_t* gear = gear::GEAR.data();
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (; p != stop; p += 4) s0 += gear[p[0]], s1 += gear[p[1]], s2 += gear[p[2]], s3 += gear[p[3]];
    return s0 + s1 + s2 + s3;
}

// Every exact search of this rule must at least look up each byte it hashes
// in the gear table and add the entry in. These are the same bytes the cut
// search hashes (from the minimum length to each cut), looked up with no
// chain between steps and no test: what the cut search would cost if the
// search itself were free.
void BM_gear_lookups(benchmark::State& state) {
    const std::span<const std::uint8_t> bytes = data();
    static const std::vector<std::pair<std::size_t, std::size_t>> hashed = [&] {
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        for (std::size_t pos = 0; pos < bytes.size();) {
            const std::size_t length = cut(bytes.subspan(pos, std::min(MAX_CUT, bytes.size() - pos))).length;
            if (length > MIN_CUT) ranges.emplace_back(pos + MIN_CUT, pos + (length & ~std::size_t{3}));
            pos += length;
        }
        return ranges;
    }();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const auto& [from, to] : hashed) sum += lookup_sum(bytes.data() + from, bytes.data() + to);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}

BENCHMARK(BM_cut)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_cut_scalar)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_memory_sum)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_gear_lookups)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

} // namespace
} // namespace talvenor
