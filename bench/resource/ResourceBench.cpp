// One resource directory of 600 files of 16 KiB: the whole preload (version, lists and the local
// check at one file per frame, in virtual time) and the download chain from a loopback server,
// beside the curl command-line tool fetching the same 600 files one after another. Each runs with
// the catalogue's "parallel" absent (argument 1) and at 8, beside `curl --parallel-max 8`.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "boot/ExInit.h"
#include "kiv/MD5Util.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/testing/TestHooks.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "update/ContentFormat.h"
#include "update/ExResource.h"
#include "update/ExResourceDir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 600;
constexpr size_t kFileBytes = 16 * 1024;

std::string Name(int i) {
    return "f" + std::to_string(i) + ".bin";
}

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool Pump(const std::function<bool()>& done, unsigned long long* frames = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        host::FrameLoop::Get().step(1);
        if (frames)
            ++*frames;
    }
    return true;
}

// The server folder and the writable path, built once; files are written one at a time so the
// process never holds the whole directory.
struct Setup {
    testing_support::TempDir tmp;
    std::unique_ptr<testing_support::HttpTestServer> server;
    std::string catalogue;

    Setup() {
        host::TestHooks::SetLogEcho(false);
        std::string dir = tmp.path() + "server/res/big/";
        fs::create_directories(dir);
        std::mt19937 rng(7);
        std::string content(kFileBytes, '\0');
        std::vector<ExContent::ListsEntry> entries;
        for (int i = 0; i < kFiles; ++i) {
            for (char& c : content)
                c = static_cast<char>(rng());
            std::ofstream(dir + Name(i), std::ios::binary) << content;
            entries.push_back({Name(i), Kiv::MD5Util::Encode(content.data(), kFileBytes)});
        }
        std::ofstream(dir + ExContent::kListsFile) << ExContent::WriteLists(3, entries);
        std::ofstream(dir + ExContent::kVersionFile) << ExContent::WriteVersion(3);
        server = std::make_unique<testing_support::HttpTestServer>(tmp.path() + "server/");
        server->start();
        host::Files::Get().setWritablePath(tmp.path() + "home/");
        ExInit::Get()->init();
        catalogue = "{\"url\":\"" + server->url("/res/") + "\",\"list\":[\"big\"],\"games\":[[\"big\"]]}";
    }
    std::string local() const { return tmp.path() + "home/.res/big/"; }

    // A fresh catalogue over the local folder as it is; runs the preload to its end.
    bool preload(unsigned long long* frames, int parallel = 1) {
        host::TestHooks::ResetResourceCatalogue();
        std::string text = catalogue;
        if (parallel > 1)
            text.insert(text.size() - 1, ",\"parallel\":" + std::to_string(parallel));
        ExResource::Get()->initWithData(text);
        bool done = false;
        ExResource::Get()->preload([&done](std::string t) { done = t == "ok" || t == "error"; });
        return Pump([&] { return done; }, frames);
    }
};

Setup& Shared() {
    static Setup* setup = new Setup;
    return *setup;
}

// Every file already valid on disk: the cost is the version and lists requests and 600 digests,
// one per frame.
void BM_PreloadLocalCheck(benchmark::State& state) {
    Setup& s = Shared();
    fs::remove_all(s.local());
    fs::create_directories(s.local());
    fs::copy(s.tmp.path() + "server/res/big/", s.local(), fs::copy_options::recursive);
    long before = PeakKiB();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(s.local() + "version");
        state.ResumeTiming();
        if (!s.preload(nullptr, int(state.range(0))))
            state.SkipWithError("preload did not finish");
    }
    state.counters["peak_growth_KiB"] = static_cast<double>(PeakKiB() - before);
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_PreloadLocalCheck)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Nothing on disk: 600 verified downloads in a row, each written once.
void BM_DownloadChain(benchmark::State& state) {
    Setup& s = Shared();
    long before = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(s.local());
        if (!s.preload(nullptr, int(state.range(0))))
            state.SkipWithError("preload did not finish");
        if (before == 0)
            before = PeakKiB();
        state.ResumeTiming();
        ExResource::Get()->tryLoadGame(0);
        ExResourceDir* dir = ExResource::Get()->directory(0);
        if (!Pump([dir] { return dir->getState() != ExResourceDir::kIdle; }) ||
            dir->getState() != ExResourceDir::kLoaded)
            state.SkipWithError("download chain failed");
    }
    state.counters["peak_growth_KiB"] = static_cast<double>(PeakKiB() - before);
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_DownloadChain)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// What the chain's writes cost when each file is synced on its own (temporary file, sync, rename),
// as every write through the file utilities was before the chain left its files to one barrier:
// the same 600 bodies, without the network.
void BM_WritesOnly(benchmark::State& state) {
    Setup& s = Shared();
    std::string out = s.tmp.path() + "writes/";
    std::string body(kFileBytes, 'w');
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i)
            host::Files::Get().writeBytes(out + Name(i), body.data(), body.size());
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_WritesOnly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The share of the chain spent writing as the chain writes now: 600 atomic writes left to the
// barrier, then the one barrier that comes before the directory's version file.
void BM_WritesAtBarrier(benchmark::State& state) {
    Setup& s = Shared();
    std::string out = s.tmp.path() + "writes/";
    std::string body(kFileBytes, 'w');
    host::Files& files = host::Files::Get();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i)
            files.writeBytes(out + Name(i), body.data(), body.size(), host::Files::Durability::kAtBarrier);
        if (!files.syncFileSystem(out))
            state.SkipWithError("barrier failed");
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_WritesAtBarrier)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The peer: one curl process fetching the same 600 files one after another.
void BM_CurlCommandLine(benchmark::State& state) {
    Setup& s = Shared();
    std::string out = s.tmp.path() + "curl/";
    std::string config = s.tmp.path() + "curl.cfg";
    {
        std::ofstream cfg(config);
        for (int i = 0; i < kFiles; ++i) {
            cfg << "url = \"" << s.server->url("/res/big/" + Name(i)) << "\"\n";
            cfg << "output = \"" << out << Name(i) << "\"\n";
        }
    }
    std::string command = "curl -s -f --create-dirs -K '" + config + "'";
    if (state.range(0) > 1)
        command += " --parallel --parallel-max " + std::to_string(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_CurlCommandLine)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The side-by-side run in real time: every request waits 40 ms at the server (a mobile round
// trip) and frames come at 60 a second, for the chain (one at a time and "parallel": 8) and for
// curl (one by one and --parallel-max 8) through the same server. One run takes about a minute,
// so it is registered only with EXSHELL_BENCH_LATENCY=1 in the environment; CI's short run skips
// it.
constexpr double kLatencySeconds = 0.04;

void DelayEveryFile(Setup& s, bool on) {
    for (int i = 0; i < kFiles; ++i) {
        if (on)
            s.server->setFault("/res/big/" + Name(i),
                               testing_support::HttpFault::StallHeaders(kLatencySeconds));
        else
            s.server->clearFault("/res/big/" + Name(i));
    }
}

bool PumpRealTime(const std::function<bool()>& done) {
    auto next = std::chrono::steady_clock::now();
    auto until = next + std::chrono::seconds(300);
    while (!done()) {
        if (next > until)
            return false;
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
        host::FrameLoop::Get().step(1);
    }
    return true;
}

void BM_DownloadChainLatency(benchmark::State& state) {
    Setup& s = Shared();
    for (auto _ : state) {
        state.PauseTiming();
        DelayEveryFile(s, false);
        fs::remove_all(s.local());
        if (!s.preload(nullptr, int(state.range(0))))
            state.SkipWithError("preload did not finish");
        DelayEveryFile(s, true);
        state.ResumeTiming();
        ExResource::Get()->tryLoadGame(0);
        ExResourceDir* dir = ExResource::Get()->directory(0);
        if (!PumpRealTime([dir] { return dir->getState() != ExResourceDir::kIdle; }) ||
            dir->getState() != ExResourceDir::kLoaded)
            state.SkipWithError("download chain failed");
    }
    DelayEveryFile(s, false);
}

void BM_CurlLatency(benchmark::State& state) {
    Setup& s = Shared();
    std::string out = s.tmp.path() + "curl/";
    std::string config = s.tmp.path() + "curl.cfg";
    {
        std::ofstream cfg(config);
        for (int i = 0; i < kFiles; ++i) {
            cfg << "url = \"" << s.server->url("/res/big/" + Name(i)) << "\"\n";
            cfg << "output = \"" << out << Name(i) << "\"\n";
        }
    }
    std::string command = "curl -s -f --create-dirs -K '" + config + "'";
    if (state.range(0) > 1)
        command += " --parallel --parallel-max " + std::to_string(state.range(0));
    DelayEveryFile(s, true);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("curl failed");
    }
    DelayEveryFile(s, false);
}

[[maybe_unused]] const bool kLatencyRegistered = [] {
    const char* on = std::getenv("EXSHELL_BENCH_LATENCY");
    if (!on || std::string(on) != "1")
        return false;
    for (auto* b : {benchmark::RegisterBenchmark("BM_DownloadChainLatency", BM_DownloadChainLatency),
                    benchmark::RegisterBenchmark("BM_CurlLatency", BM_CurlLatency)})
        b->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
