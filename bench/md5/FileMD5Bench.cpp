// The digest of a 64 MiB file through the file utilities against the md5sum tool on the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include "update/ExUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string& BigFile() {
    // Written once, on first use; both benchmarks then read the same file. The process id in the
    // name keeps two programs running at once from sharing it.
    static const std::string path = [] {
        std::string p =
            (fs::temp_directory_path() / ("exshell-bench-md5-" + std::to_string(getpid()) + ".bin")).string();
        // The stream closes when this lambda returns, so the whole file is written out before
        // anyone gets its path.
        std::ofstream out(p, std::ios::binary);
        std::mt19937_64 rng(11);
        std::string block(1 << 20, '\0');
        // 64 blocks of 1 MiB make the 64 << 20 bytes that both benchmarks report per iteration;
        // the numbers must stay in step.
        for (int mb = 0; mb < 64; ++mb) {
            for (size_t i = 0; i < block.size(); i += 8) {
                uint64_t v = rng();
                // Stores the low byte first whatever the machine's byte order, so 0x0102 starts
                // with 02, 01.
                for (int k = 0; k < 8; ++k)
                    block[i + k] = static_cast<char>(v >> (8 * k));
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        std::atexit([] { fs::remove(BigFile()); });
        return p;
    }();
    return path;
}

void BM_GetFileMD5(benchmark::State& state) {
    const std::string& path = BigFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(ExUtil::Get()->getFileMD5(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_GetFileMD5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Includes starting the process, which is small beside 64 MiB.
void BM_Md5sumTool(benchmark::State& state) {
    const std::string command = "md5sum '" + BigFile() + "'";
    for (auto _ : state) {
        FILE* p = popen(command.c_str(), "r");
        char out[128] = {};
        // The tool prints its line only after reading the whole file, so waiting for it covers the
        // full digest.
        if (!p || !std::fgets(out, sizeof out, p)) {
            state.SkipWithError("md5sum failed");
            if (p)
                pclose(p);
            break;
        }
        pclose(p);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_Md5sumTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
