// Unpacking a package of 500 script files against the unzip tool on the same archive, in one run.
// The script folder is rebuilt at every start, so its files go to disk without a sync of their
// own; the goal is at most 1.5 times the tool's time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/files/Files.h"
#include "platform/zip/ZipReader.h"
#include "support/hooks/TestHooks.h"
#include "tests/support/ZipBuilder.h"
#include "update/ExUtil.h"

namespace {

struct Package : testing_support::ScriptPackageFile {
    Package() : ScriptPackageFile("exshell-bench-unzip") { host::TestHooks::SetLogEcho(false); }
};

Package& Get() {
    static Package p;
    return p;
}

// Read from disk, open and unpack, as the script update does with the local package.
void BM_Unzip(benchmark::State& state) {
    Package& p = Get();
    const std::string dir = p.root + "ours/";
    for (auto _ : state) {
        std::vector<uint8_t> bytes = host::Files::Get().readBytes(p.zip);
        auto archive = host::ZipReader::OpenFromBuffer(bytes.data(), bytes.size());
        if (ExUtil::Get()->unzip(archive.get(), dir)) {
            state.SkipWithError("unzip failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 500);
}
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The folder is removed first, as unzip() does; the shell start is part of the figure.
void BM_UnzipTool(benchmark::State& state) {
    Package& p = Get();
    const std::string command =
        "rm -rf '" + p.root + "tool' && unzip -qo '" + p.zip + "' -d '" + p.root + "tool'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("unzip tool failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 500);
}
BENCHMARK(BM_UnzipTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
