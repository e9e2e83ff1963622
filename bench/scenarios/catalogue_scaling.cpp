// Reading and validating catalogues of 10^3 to 10^5 files: the time per byte
// should stay flat as the catalogue grows.

#include <benchmark/benchmark.h>

#include <string>

#include "base/sha256.h"
#include "lib/catalogue/release.h"

namespace talvenor {
namespace {

// Small files of one block in one object, as most files of a large game are.
std::string make_catalogue(std::size_t files) {
    Release r;
    r.platform = "linux";
    r.channel = "stable";
    r.version = "1.0.0";
    r.title = "Большое обновление";
    r.notes = "Заметки";
    for (std::size_t f = 0; f < files; ++f) {
        Asset a;
        a.path = f == 0 ? "talvenor.x86_64" : "data/d" + std::to_string(f % 97) + "/f" + std::to_string(f) + ".bin";
        a.size = 4096 + f % 65536;
        a.hash = digest(a.path);
        a.chunks.push_back({static_cast<std::uint32_t>(a.size), digest(a.path + "b")});
        a.objects.push_back({static_cast<std::uint32_t>(a.size), digest(a.path + "o")});
        r.files.push_back(std::move(a));
    }
    return r.write();
}

void BM_catalogue(benchmark::State& state) {
    std::string text = make_catalogue(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto release = Release::read(text);
        if (!release || !release->validate("linux", "stable")) {
            state.SkipWithError("catalogue rejected");
            return;
        }
        benchmark::DoNotOptimize(release->files.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_catalogue)->Arg(1000)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace talvenor
