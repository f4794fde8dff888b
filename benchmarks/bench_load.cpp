// Loading speed of a large real font, in bytes of file data per second. The
// file is read once beforehand so that it sits in the page cache. The timed
// part is the load alone: closing the font (returning its memory) is not.
#include "kiv/kiv.h"
#include "support/test_util.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sys/resource.h>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<uint8_t> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the file once through a small buffer, which puts it in the page cache
// without holding it in this process; returns its size.
size_t warmFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 16);
    size_t bytes = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        bytes += static_cast<size_t>(in.gcount());
    return bytes;
}

// The most memory this process has held so far, in MiB. The first benchmark
// (the file load) holds nothing else that is large.
double peakResidentMiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_LoadFileFluidR3(benchmark::State &state) {
    const std::string path = kivtest::fluidR3Path();
    if (path.empty()) {
        state.SkipWithError("FluidR3_GM.sf2 is not installed");
        return;
    }
    const size_t bytes = warmFile(path);
    for (auto _ : state) {
        kiv *f = kiv_load_filename(path.c_str());
        if (!f) {
            state.SkipWithError("the font did not load");
            return;
        }
        benchmark::DoNotOptimize(f->fontSamples);
        // Returning the memory to the system is not part of loading.
        state.PauseTiming();
        kiv_close(f);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["peak_rss_MB"] = peakResidentMiB();
}
BENCHMARK(BM_LoadFileFluidR3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadMemoryFluidR3(benchmark::State &state) {
    const std::string path = kivtest::fluidR3Path();
    if (path.empty()) {
        state.SkipWithError("FluidR3_GM.sf2 is not installed");
        return;
    }
    const std::vector<uint8_t> data = readFile(path);
    for (auto _ : state) {
        kiv *f = kiv_load_memory(data.data(), static_cast<int32_t>(data.size()));
        if (!f) {
            state.SkipWithError("the font did not load");
            return;
        }
        benchmark::DoNotOptimize(f->fontSamples);
        state.PauseTiming();
        kiv_close(f);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_LoadMemoryFluidR3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A font of 4 Mi samples (8 MiB of sample data) loaded from memory again and
// again: its arrays are small enough for the allocator to hand the same
// memory back each time, so this measures the loader's own pass over the
// bytes without the operating system's cost of providing fresh pages.
void BM_LoadMemoryWarm(benchmark::State &state) {
    sf2::Font font;
    std::vector<int16_t> data(size_t{4} << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>(i * 7919u);
    font = sf2::simpleFont(data);
    const std::vector<uint8_t> bytes = sf2::write(font);
    for (auto _ : state) {
        kiv *f = kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size()));
        if (!f) {
            state.SkipWithError("the font did not load");
            return;
        }
        benchmark::DoNotOptimize(f->fontSamples);
        kiv_close(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_LoadMemoryWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under BM_LoadFileFluidR3: allocating as many floats as the font
// has samples and writing each once, then freeing them. On a system where a
// fresh page costs a fault, this alone is most of the load's time.
void BM_FreshFloatsFloor(benchmark::State &state) {
    const std::string path = kivtest::fluidR3Path();
    if (path.empty()) {
        state.SkipWithError("FluidR3_GM.sf2 is not installed");
        return;
    }
    const size_t bytes = readFile(path).size();
    const size_t floats = bytes / 2;
    for (auto _ : state) {
        float *p = static_cast<float *>(std::malloc(floats * sizeof(float)));
        for (size_t i = 0; i < floats; ++i) p[i] = static_cast<float>(i & 1023);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
        std::free(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FreshFloatsFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file load of FluidR3 in a host whose allocator keeps freed memory for
// reuse (glibc told not to return large blocks to the system): the loader's
// own cost, without fresh pages. Registered last, since it changes the
// allocator for the rest of the process.
void BM_LoadFileFluidR3ReusedHeap(benchmark::State &state) {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_MAX, 0);
#endif
    BM_LoadFileFluidR3(state);
}
BENCHMARK(BM_LoadFileFluidR3ReusedHeap)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
