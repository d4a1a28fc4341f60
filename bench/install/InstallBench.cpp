// The staged script install of a package of 500 script files (unpack into the staging folder,
// swap, keep the package), as every start with an unchanged package does, and such a start with
// the unpacked folder kept ("lua_keep_unpacked"), against the unzip tool on the same archive.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "platform/zip/ZipReader.h"
#include "support/hooks/TestHooks.h"
#include "tests/support/ZipBuilder.h"
#include "update/ExLuaSource.h"
#include "update/ExUtil.h"
#include "update/ScriptInstall.h"
#include "update/UpdateSettings.h"

namespace {

struct Package : testing_support::ScriptPackageFile {
    Package() : ScriptPackageFile("exshell-bench-install") { host::TestHooks::SetLogEcho(false); }
};

Package& Get() {
    static Package p;
    return p;
}

// Read from disk, open and install through the staging folder, as the start does with the kept
// package; the second variant also keeps the package, as after a download.
void StagedInstall(benchmark::State& state, bool keep) {
    Package& p = Get();
    const std::string dir = p.root + "ours/";
    const std::string kept = p.root + "ours.zip";
    for (auto _ : state) {
        std::vector<uint8_t> bytes = host::Files::Get().readBytes(p.zip);
        auto archive = host::ZipReader::OpenFromBuffer(bytes.data(), bytes.size());
        if (!ExLuaSource::InstallStaged(archive.get(), dir, kept,
                                        keep ? reinterpret_cast<const char*>(bytes.data()) : nullptr,
                                        bytes.size())) {
            state.SkipWithError("install failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 500);
}
void BM_StagedInstall(benchmark::State& state) {
    StagedInstall(state, false);
}
void BM_StagedInstallAndKeep(benchmark::State& state) {
    StagedInstall(state, true);
}
BENCHMARK(BM_StagedInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StagedInstallAndKeep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A start with the kept package unchanged, as the update runs it: the package's digest taken from
// its file, then the folder rebuilt (switch off) or checked against its manifest and kept (on).
void BM_KeptStart(benchmark::State& state) {
    Package& p = Get();
    update::Settings settings;
    settings.luaDir = p.root + "kept/";
    settings.luaZipPath = p.root + "kept.zip";
    settings.luaKeepUnpacked = state.range(0) != 0;
    update::Configure(settings);
    {
        std::vector<uint8_t> bytes = host::Files::Get().readBytes(p.zip);
        if (!script_package::InstallBytes(bytes.data(), bytes.size(), true).kept) {
            state.SkipWithError("first install failed");
            return;
        }
    }
    for (auto _ : state) {
        std::string digest;
        if (!ExUtil::FileDigests(settings.luaZipPath, &digest) || !script_package::InstallKept(digest)) {
            state.SkipWithError("start failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 500);
    host::Files::Get().waitForRemovals();
}
BENCHMARK(BM_KeptStart)
    ->ArgName("keep_unpacked")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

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
