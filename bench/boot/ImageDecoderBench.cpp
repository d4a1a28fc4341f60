// The image transform runs on every picture file a scrambled game loads, on the texture loading
// thread; compared here with a plain pass that XORs one constant byte over the same buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "kiv/ImageDecoder.h"

namespace {

void BM_ImageTransform(benchmark::State& state) {
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        Kiv::ImageDecoder::Apply(buf.data(), buf.size());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ConstantXor(benchmark::State& state) {
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        for (auto& b : buf)
            b ^= 0xA5;
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ImageTransform)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ConstantXor)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
BENCHMARK_MAIN();
