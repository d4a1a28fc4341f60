// MD5 throughput on 64 MiB against OpenSSL's MD5 in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "kiv/MD5Util.h"

namespace {

const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        // The size is a multiple of 8, so the inner loop, which writes eight bytes per draw, stays
        // within the buffer.
        std::vector<uint8_t> d(64u << 20);
        std::mt19937_64 rng(7);
        for (size_t i = 0; i < d.size(); i += 8) {
            uint64_t v = rng();
            for (int k = 0; k < 8; ++k)
                d[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        return d;
    }();
    return data;
}

void BM_MD5Util(benchmark::State& state) {
    const auto& data = Data();
    for (auto _ : state) {
        // A new object per iteration, so no state carries over from the previous digest.
        Kiv::MD5Util md5;
        md5.start();
        md5.update(data.data(), data.size());
        benchmark::DoNotOptimize(md5.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MD5Util)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenSslMD5(benchmark::State& state) {
    const auto& data = Data();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        // The one-shot call covers init, update and final, matching the three steps timed above.
        // The buffer has room for any digest OpenSSL offers; MD5 fills 16 bytes.
        EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OpenSslMD5)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
