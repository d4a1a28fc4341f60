// One resource directory of 600 files of 16 KiB: the whole preload (version, lists and the local
// check at one file per frame, in virtual time) and the download chain from a loopback server,
// beside the curl command-line tool fetching the same 600 files one after another. Each runs with
// the catalogue's "parallel" absent (argument 1) and at 8, beside `curl --parallel-max 8`. Where
// nginx is installed, the chain and curl are run through it as well, serving the same folder. The
// chain runs once more in real time at 60 frames a second, with the longest frame it caused.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kiv/MD5Util.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "simulator/core/FrameStepper.h"
#include "support/BootConfig.h"
#include "support/HttpTestServer.h"
#include "support/NginxServer.h"
#include "support/TestSupport.h"
#include "support/hooks/TestHooks.h"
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
        host::StepFrames(1);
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

    Setup() {
        host::TestHooks::SetLogEcho(false);
        std::string dir = tmp.path() + "server/res/big/";
        fs::create_directories(dir);
        std::mt19937 rng(7);
        std::string content(kFileBytes, '\0');
        std::vector<content_format::ListsEntry> entries;
        for (int i = 0; i < kFiles; ++i) {
            for (char& c : content)
                c = static_cast<char>(rng());
            std::ofstream(dir + Name(i), std::ios::binary) << content;
            entries.push_back({Name(i), Kiv::MD5Util::Encode(content.data(), kFileBytes)});
        }
        std::ofstream(dir + content_format::kListsFile) << content_format::WriteLists(3, entries);
        std::ofstream(dir + content_format::kVersionFile) << content_format::WriteVersion(3);
        server = std::make_unique<testing_support::HttpTestServer>(tmp.path() + "server/");
        server->start();
        host::Files::Get().setWritablePath(tmp.path() + "home/");
        testing_support::ConfigureFromInit();
    }
    std::string local() const { return tmp.path() + "home/.res/big/"; }

    // A fresh catalogue over the local folder as it is, its preload started; `*result` becomes
    // "ok" or "error" when the preload ends. The caller drives the frames. `base` is the server's
    // address the catalogue names (the loopback test server's when empty).
    void startPreload(std::string* result, int parallel, const std::string& base = "") {
        host::TestHooks::ResetResourceCatalogue();
        std::string text = "{\"url\":\"" + (base.empty() ? server->url() : base) +
                           "/res/\",\"list\":[\"big\"],\"games\":[[\"big\"]]}";
        if (parallel > 1)
            text.insert(text.size() - 1, ",\"parallel\":" + std::to_string(parallel));
        ExResource::Get()->initWithData(text);
        result->clear();
        ExResource::Get()->preload([result](std::string t) {
            if (t == "ok" || t == "error")
                *result = t;
        });
    }
    // The same, run to its end in virtual frames.
    bool preload(unsigned long long* frames, int parallel = 1, const std::string& base = "") {
        std::string result;
        startPreload(&result, parallel, base);
        return Pump([&] { return !result.empty(); }, frames);
    }
};

Setup& Shared() {
    static Setup* setup = [] {
        auto* made = new Setup;
        // The setup itself is never destroyed (its server's threads run to the end), but its
        // 10 MB of files must not stay behind after every run.
        static const std::string folder = made->tmp.path();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folder, ec);
        });
        return made;
    }();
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

// nginx serving the setup's server folder, started at its first use and stopped at exit. Null,
// with the reason in `*why`, when it could not start.
testing_support::NginxServer* SharedNginx(std::string* why) {
    static testing_support::NginxServer nginx;
    static std::string failure;
    static const bool started = [] {
        Setup& s = Shared();
        // nginx's workers run as an unprivileged user; the temporary folder is the owner's alone.
        fs::permissions(s.tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        return nginx.start(s.tmp.path() + "server", s.tmp.path() + "nginx/", nullptr, &failure);
    }();
    *why = failure;
    return started ? &nginx : nullptr;
}

// The address of the server a benchmark runs against: the test server, or nginx for the cases
// whose name says so (empty, with the benchmark skipped, when nginx did not start).
std::string ServerBase(benchmark::State& state, bool nginx) {
    if (!nginx)
        return Shared().server->url();
    std::string why;
    testing_support::NginxServer* server = SharedNginx(&why);
    if (!server) {
        state.SkipWithError(why.c_str());
        return "";
    }
    return "http://127.0.0.1:" + std::to_string(server->httpPort());
}

// Nothing on disk: 600 verified downloads in a row, each written once.
void DownloadChain(benchmark::State& state, bool nginx) {
    Setup& s = Shared();
    const std::string base = ServerBase(state, nginx);
    if (base.empty())
        return;
    long before = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(s.local());
        if (!s.preload(nullptr, int(state.range(0)), base))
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
void BM_DownloadChain(benchmark::State& state) {
    DownloadChain(state, false);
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
// barrier, then the batch flush of those files that comes before the directory's version file.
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
        std::vector<std::string> written;
        written.reserve(kFiles);
        for (int i = 0; i < kFiles; ++i) {
            written.push_back(out + Name(i));
            files.writeBytes(written.back(), body.data(), body.size(), host::Files::Durability::kAtBarrier);
        }
        // The files' own flush, as a directory commits them, not the whole file system's.
        if (!files.syncFiles(written))
            state.SkipWithError("flush failed");
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_WritesAtBarrier)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The peer: one curl process fetching the same 600 files one after another.
void CurlCommandLine(benchmark::State& state, bool nginx) {
    Setup& s = Shared();
    const std::string base = ServerBase(state, nginx);
    if (base.empty())
        return;
    std::string out = s.tmp.path() + "curl/";
    std::string config = s.tmp.path() + "curl.cfg";
    {
        std::ofstream cfg(config);
        for (int i = 0; i < kFiles; ++i) {
            cfg << "url = \"" << base << "/res/big/" << Name(i) << "\"\n";
            cfg << "output = \"" << out << Name(i) << "\"\n";
        }
    }
    std::string command = "curl -s --no-progress-meter --noproxy '*' -f --create-dirs -K '" + config + "'";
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
void BM_CurlCommandLine(benchmark::State& state) {
    CurlCommandLine(state, false);
}
BENCHMARK(BM_CurlCommandLine)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The chain and curl again through nginx, the server a game is published on, serving the same
// folder; registered only where nginx is installed. One iteration each keeps CI's short run of
// this program within about 20 s in a debug build; for steadier figures add repetitions.
void BM_DownloadChainNginx(benchmark::State& state) {
    DownloadChain(state, true);
}
void BM_CurlNginx(benchmark::State& state) {
    CurlCommandLine(state, true);
}
[[maybe_unused]] const bool kNginxRegistered = [] {
    if (testing_support::NginxPath().empty())
        return false;
    for (auto* b : {benchmark::RegisterBenchmark("BM_DownloadChainNginx", BM_DownloadChainNginx),
                    benchmark::RegisterBenchmark("BM_CurlNginx", BM_CurlNginx)})
        b->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    return true;
}();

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

// Frames at 60 a second in real time until done() holds. `*longest` (may be null) becomes the
// longest frame gap in milliseconds: between the starts of two frames, or a frame's own length
// (the earliest the next one could start). Above 16.7 ms, a frame's work made the next late.
bool PumpRealTime(const std::function<bool()>& done, unsigned long long* frames = nullptr,
                  double* longest = nullptr) {
    auto next = std::chrono::steady_clock::now();
    auto until = next + std::chrono::seconds(300);
    auto last = next;
    while (!done()) {
        if (next > until)
            return false;
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
        const auto start = std::chrono::steady_clock::now();
        if (longest)
            *longest = std::max(*longest, std::chrono::duration<double, std::milli>(start - last).count());
        last = start;
        // The frame loop itself, as a device's real-time driver runs it: the virtual-time stepper
        // would wait for flushes on worker threads, which the real frames never do.
        host::FrameLoop::Get().frame(1.0f / 60);
        if (longest) {
            *longest = std::max(
                *longest,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        if (frames)
            ++*frames;
    }
    return true;
}

// The chain over plain loopback as a game runs it: frames at 60 a second in real time, beside
// BM_CurlCommandLine with the same argument. The counters are the frames the download took and
// the longest frame gap during it (the game stays smooth while it stays near 16.7 ms).
void DownloadChainRealTime(benchmark::State& state, bool nginx) {
    Setup& s = Shared();
    const std::string base = ServerBase(state, nginx);
    if (base.empty())
        return;
    double longest = 0;
    unsigned long long frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(s.local());
        if (!s.preload(nullptr, int(state.range(0)), base))
            state.SkipWithError("preload did not finish");
        state.ResumeTiming();
        ExResource::Get()->tryLoadGame(0);
        ExResourceDir* dir = ExResource::Get()->directory(0);
        if (!PumpRealTime([dir] { return dir->getState() != ExResourceDir::kIdle; }, &frames, &longest) ||
            dir->getState() != ExResourceDir::kLoaded)
            state.SkipWithError("download chain failed");
    }
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.counters["longest_frame_ms"] = longest;
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}
void BM_DownloadChainRealTime(benchmark::State& state) {
    DownloadChainRealTime(state, false);
}
BENCHMARK(BM_DownloadChainRealTime)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same through nginx, beside BM_CurlNginxPeer/8: against the test server curl still takes
// many times as long now and then, so the pair above is less steady than this one.
void BM_DownloadChainRealTimeNginx(benchmark::State& state) {
    DownloadChainRealTime(state, true);
}
void BM_CurlNginxPeer(benchmark::State& state) {
    CurlCommandLine(state, true);
}
[[maybe_unused]] const bool kNginxRealTimeRegistered = [] {
    if (testing_support::NginxPath().empty())
        return false;
    for (auto* b :
         {benchmark::RegisterBenchmark("BM_DownloadChainRealTimeNginx", BM_DownloadChainRealTimeNginx),
          benchmark::RegisterBenchmark("BM_CurlNginxPeer", BM_CurlNginxPeer)})
        b->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
    return true;
}();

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
    DelayEveryFile(Shared(), true);
    CurlCommandLine(state, false);
    DelayEveryFile(Shared(), false);
}

// An incremental update as a device meets it, in the same real time: the directory is installed
// at version 3 by the chain itself, then 5 of its 600 files change on the server and the version
// becomes 4. Timed is all a start does about it with every request (version, lists and files)
// 40 ms late: a fresh catalogue, the preload with the local check of all 600 files, and the
// download of what changed. The counters split the time into the preload's share and the download's, with
// the frames each took, say how many files the check found current (595 of 600) and count the
// file requests the server saw.
constexpr int kChanged[] = {0, 149, 300, 451, 599};

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool InstallWhole(Setup& s, int parallel) {
    fs::remove_all(s.local());
    if (!s.preload(nullptr, parallel))
        return false;
    ExResource::Get()->tryLoadGame(0);
    ExResourceDir* dir = ExResource::Get()->directory(0);
    return Pump([dir] { return dir->getState() != ExResourceDir::kIdle; }) &&
           dir->getState() == ExResourceDir::kLoaded && dir->localVersion() == 3;
}

void DelayEveryRequest(Setup& s, bool on) {
    DelayEveryFile(s, on);
    for (const char* file : {content_format::kVersionFile, content_format::kListsFile}) {
        const std::string path = std::string("/res/big/") + file;
        if (on)
            s.server->setFault(path, testing_support::HttpFault::StallHeaders(kLatencySeconds));
        else
            s.server->clearFault(path);
    }
}

void BM_IncrementalUpdateLatency(benchmark::State& state) {
    Setup& s = Shared();
    const int parallel = int(state.range(0));
    const std::string served = s.tmp.path() + "server/res/big/";
    const std::string listsPath = served + content_format::kListsFile;
    const std::string versionPath = served + content_format::kVersionFile;
    std::mt19937 rng(11);
    for (auto _ : state) {
        state.PauseTiming();
        DelayEveryRequest(s, false);
        if (!InstallWhole(s, parallel)) {
            state.SkipWithError("installing version 3 failed");
            break;
        }
        // Version 3 as served, to be put back once the run is over.
        const std::string lists3 = ReadWhole(listsPath);
        const std::string version3 = ReadWhole(versionPath);
        std::vector<std::string> changed3;
        content_format::Lists lists;
        if (!content_format::ReadLists(lists3.data(), lists3.size(), &lists) ||
            lists.entries.size() != kFiles) {
            state.SkipWithError("the served lists are not the 600 files");
            break;
        }
        std::string content(kFileBytes, '\0');
        for (int i : kChanged) {
            changed3.push_back(ReadWhole(served + Name(i)));
            for (char& c : content)
                c = static_cast<char>(rng());
            std::ofstream(served + Name(i), std::ios::binary) << content;
            lists.entries[size_t(i)].md5 = Kiv::MD5Util::Encode(content.data(), kFileBytes);
        }
        std::ofstream(listsPath) << content_format::WriteLists(4, lists.entries);
        std::ofstream(versionPath) << content_format::WriteVersion(4);
        DelayEveryRequest(s, true);
        s.server->resetCounts();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        unsigned long long preloadFrames = 0;
        unsigned long long downloadFrames = 0;
        std::string result;
        s.startPreload(&result, parallel);
        const bool preloaded =
            PumpRealTime([&] { return !result.empty(); }, &preloadFrames) && result == "ok";
        const auto checked = std::chrono::steady_clock::now();
        ExResourceDir* dir = ExResource::Get()->directory(0);
        bool loaded = false;
        if (preloaded) {
            ExResource::Get()->tryLoadGame(0);
            loaded =
                PumpRealTime([dir] { return dir->getState() != ExResourceDir::kIdle; }, &downloadFrames) &&
                dir->getState() == ExResourceDir::kLoaded;
        }
        const auto end = std::chrono::steady_clock::now();

        state.PauseTiming();
        if (!preloaded || !loaded)
            state.SkipWithError(preloaded ? "download of the changed files failed" : "preload failed");
        using Ms = std::chrono::duration<double, std::milli>;
        state.counters["preload_ms"] = Ms(checked - start).count();
        state.counters["download_ms"] = Ms(end - checked).count();
        state.counters["preload_frames"] = static_cast<double>(preloadFrames);
        state.counters["download_frames"] = static_cast<double>(downloadFrames);
        const int listRequests =
            s.server->requestCount(std::string("/res/big/") + content_format::kVersionFile) +
            s.server->requestCount(std::string("/res/big/") + content_format::kListsFile);
        const int fileRequests = s.server->totalRequests() - listRequests;
        int changedOnce = 0;
        for (int i : kChanged)
            changedOnce += s.server->requestCount("/res/big/" + Name(i)) == 1 ? 1 : 0;
        state.counters["found_valid"] = static_cast<double>(dir->validCount());
        state.counters["files_fetched"] = fileRequests;
        const int changed = static_cast<int>(std::size(kChanged));
        state.counters["exactly_5"] =
            fileRequests == changed && changedOnce == changed && listRequests == 2 ? 1 : 0;

        DelayEveryRequest(s, false);
        for (size_t k = 0; k < changed3.size(); ++k)
            std::ofstream(served + Name(kChanged[k]), std::ios::binary) << changed3[k];
        std::ofstream(listsPath) << lists3;
        std::ofstream(versionPath) << version3;
        state.ResumeTiming();
    }
    s.server->clearFaults();
}

[[maybe_unused]] const bool kLatencyRegistered = [] {
    const char* on = std::getenv("EXSHELL_BENCH_LATENCY");
    if (!on || std::string(on) != "1")
        return false;
    for (auto* b : {benchmark::RegisterBenchmark("BM_DownloadChainLatency", BM_DownloadChainLatency),
                    benchmark::RegisterBenchmark("BM_CurlLatency", BM_CurlLatency),
                    benchmark::RegisterBenchmark("BM_IncrementalUpdateLatency", BM_IncrementalUpdateLatency)})
        b->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
