// Reading and validating a 16 MiB catalogue, with the heap it takes at its
// peak as a multiple of the catalogue's size.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/sha256.h"
#include "lib/catalogue/release.h"

namespace {
// `live` counts the requested bytes now held, without the 16-byte headers; `peak` is the highest
// `live` since the benchmark last reset it. Atomic, since allocations may come from more than one
// thread.
std::atomic<std::size_t> live{0}, peak{0};

void* counted(std::size_t n) {
    // The size goes in a header in front of the block, for `uncounted` to subtract later. The
    // header is 16 bytes, though the size needs fewer, so the returned pointer keeps a 16-byte
    // alignment.
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    std::size_t now = live.fetch_add(n) + n;
    // A failed exchange reloads `old`, so the loop also ends when another thread has stored a
    // higher peak.
    for (std::size_t old = peak.load(); now > old && !peak.compare_exchange_weak(old, now);) {}
    return static_cast<char*>(p) + 16;
}
void uncounted(void* p) {
    if (!p) return;
    // Works only on pointers from `counted`: the header is found by stepping back 16 bytes.
    char* base = static_cast<char*>(p) - 16;
    live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
    std::free(base);
}
} // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
// The size passed in is ignored, as the header already holds it.
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace talvenor {
namespace {

// A valid catalogue of about `bytes` bytes: files of 40 blocks each, four
// objects of ten blocks per file.
std::string make_catalogue(std::size_t bytes) {
    Release r;
    r.platform = "linux";
    r.channel = "stable";
    r.version = "1.0.0";
    r.title = "Большое обновление";
    r.notes = "Заметки";
    std::string text;
    for (std::size_t f = 0; text.size() < bytes; ++f) {
        Asset a;
        a.path = f == 0 ? "talvenor.x86_64" : "data/pack" + std::to_string(f) + ".bin";
        a.hash = digest(a.path);
        for (int b = 0; b < 40; ++b) {
            a.chunks.push_back({262144, digest(a.path + std::to_string(b))});
            a.size += 262144;
            // Closes an object after blocks 9, 19, 29 and 39, so four objects of 2621440 bytes add
            // up to the file's 10485760.
            if (b % 10 == 9) a.objects.push_back({10 * 262144, digest(a.path + "o" + std::to_string(b))});
        }
        r.files.push_back(std::move(a));
        // Writing the whole release is slow, so the length is measured only after files 0, 256,
        // 512 and so on.
        if (f % 256 == 0) text = r.write();
    }
    return r.write();
}

void BM_read_validate_16MiB(benchmark::State& state) {
    static const std::string text = make_catalogue(16 * 1024 * 1024 - 64);
    std::size_t worst = 0;
    for (auto _ : state) {
        std::size_t base = live.load();
        // Starting from what is already held keeps `text` itself out of the figure.
        peak.store(base);
        auto release = Release::read(text);
        if (!release) state.SkipWithError(release.error().text().c_str());
        auto valid = release->validate("linux", "stable");
        if (!valid) state.SkipWithError(valid.error().text().c_str());
        worst = std::max(worst, peak.load() - base);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["catalogue_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    // 1.0 would mean a peak of as much heap as the catalogue's own text.
    state.counters["peak_heap_x"] = static_cast<double>(worst) / static_cast<double>(text.size());
}

BENCHMARK(BM_read_validate_16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

} // namespace
} // namespace talvenor
