// Unpacking a package of 500 script files against the unzip tool on the same archive, in one run.
// The script folder is rebuilt at every start, so its files go to disk without a sync of their
// own; the goal is at most 1.5 times the tool's time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/Files.h"
#include "platform/testing/TestHooks.h"
#include "platform/zip/ZipReader.h"
#include "tests/support/ZipBuilder.h"
#include "update/ExUtil.h"

namespace fs = std::filesystem;

namespace {

struct Package {
    std::string root;
    std::string zip;
    Package() {
        std::string pattern = (fs::temp_directory_path() / "exshell-bench-unzip-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern + "/";
        // 20 folders of 25 scripts, a few KiB of Lua each, deflated as a packaging tool would.
        testing_support::ZipBuilder builder;
        for (int d = 0; d < 20; ++d) {
            std::string folder = "ex/module" + std::to_string(d) + "/";
            if (d == 0)
                builder.folder("ex/");
            builder.folder(folder);
            for (int f = 0; f < 25; ++f) {
                std::string text;
                for (int line = 0; line < 60 + (f * 7) % 40; ++line)
                    text += "local value_" + std::to_string(line) + " = helper.compute(" +
                            std::to_string(d * f + line) + ", \"" + folder + "\")\n";
                builder.add(folder + "script" + std::to_string(f) + ".lua", text);
            }
        }
        zip = root + "package.zip";
        std::ofstream(zip, std::ios::binary) << builder.build();
        host::TestHooks::SetLogEcho(false);
    }
    ~Package() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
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
