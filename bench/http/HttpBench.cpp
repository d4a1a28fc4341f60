// Downloads from the loopback test server through the HTTP client, against the curl tool fetching
// the same files one after another: one 64 MiB file, and 600 files of 16 KiB. Ratios at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/http/HttpClient.h"
#include "simulator/core/FrameStepper.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"

namespace {

// Four benchmarks share one fixture, built on first use, that writes the files, starts the server
// and prepares the curl tool's config. The client pair goes through Download, which drives the
// frame loop on the calling thread until the responses are in; the curl pair starts a process
// through the shell in each iteration, so its start is part of the time. main runs them with a
// reporter that records times by benchmark name, then divides client by tool.
constexpr int kSmallFiles = 600;
constexpr size_t kSmallSize = 16 * 1024;
constexpr size_t kBigSize = 64u * 1024 * 1024;

struct Served {
    // Declared before the server, which takes its path: members are built in this order and
    // destroyed in reverse, so the folder outlives the server.
    testing_support::TempDir dir;
    testing_support::HttpTestServer server{dir.path()};
    std::string smallConfig;  // the curl tool's list of URLs and outputs
    Served() {
        std::string big(kBigSize, '\0');
        // A pattern that changes along the file: byte 1 is 131 >> 7 = 1, byte 100 is 13100 >> 7 =
        // 102, and larger results keep their low byte.
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = char((i * 131) >> 7);
        dir.write("big.bin", big);
        std::string small(kSmallSize, 's');
        std::string config;
        for (int i = 0; i < kSmallFiles; ++i) {
            // Only the first byte varies, and it wraps at 256, so files 0, 256 and 512 are
            // identical.
            small[0] = char(i);
            dir.write("small/" + std::to_string(i) + ".bin", small);
        }
        if (!server.start())
            std::abort();
        for (int i = 0; i < kSmallFiles; ++i) {
            // An output applies to one URL, so each gets its own; otherwise the remaining bodies
            // would go to stdout.
            config += "url = \"" + server.url("/small/" + std::to_string(i) + ".bin") +
                      "\"\noutput = \"/dev/null\"\n";
        }
        smallConfig = dir.write("small.curl", config);
        host::HttpClient::Get().setConnectTimeout(1000);
        host::HttpClient::Get().setReadTimeout(2000);
    }
};

Served& TheServed() {
    static Served s;
    return s;
}

// Sends the requests and pumps frames until every callback ran; false on any failed download.
bool Download(const std::vector<std::string>& urls, size_t expectedSize) {
    size_t done = 0;
    bool ok = true;
    for (const std::string& url : urls) {
        // The callback holds references to locals, valid because the function returns only after
        // as many callbacks as requests. Failures count as done too, so they end the wait. The
        // counter is a plain variable, so callbacks must run on this thread.
        host::HttpClient::Get().send({url, [&](const host::HttpResponse& r) {
                                          ok = ok && r.succeeded && r.body.size() == expectedSize;
                                          done++;
                                      }});
    }
    while (done < urls.size()) {
        host::StepFrames(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return ok;
}

void BM_Client_64MiB(benchmark::State& state) {
    Served& s = TheServed();
    const std::vector<std::string> urls{s.server.url("/big.bin")};
    for (auto _ : state) {
        if (!Download(urls, kBigSize))
            state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigSize));
}
// Wall time is needed because the curl child's work is not in this process's CPU time. These
// settings also become part of the name main looks up.
BENCHMARK(BM_Client_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CurlTool_64MiB(benchmark::State& state) {
    Served& s = TheServed();
    // With -f an HTTP error gives a non-zero exit status; --noproxy keeps proxy settings from
    // diverting the loopback request.
    const std::string command = "curl -sf --noproxy '*' -o /dev/null '" + s.server.url("/big.bin") + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigSize));
}
BENCHMARK(BM_CurlTool_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Client_600x16KiB(benchmark::State& state) {
    Served& s = TheServed();
    std::vector<std::string> urls;
    for (int i = 0; i < kSmallFiles; ++i)
        urls.push_back(s.server.url("/small/" + std::to_string(i) + ".bin"));
    for (auto _ : state) {
        if (!Download(urls, kSmallSize))
            state.SkipWithError("download failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallFiles);
}
BENCHMARK(BM_Client_600x16KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One curl process fetching the 600 URLs one after another over its kept-alive connection.
void BM_CurlTool_600x16KiB(benchmark::State& state) {
    Served& s = TheServed();
    const std::string command = "curl -sf --noproxy '*' -K '" + s.smallConfig + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("curl failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallFiles);
}
BENCHMARK(BM_CurlTool_600x16KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps every run's real time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Leaves out aggregate rows such as mean and median, and runs without iterations.
            // Repetitions sharing a name overwrite each other, so the last stays.
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* tool) {
        auto a = reporter.times.find(ours), b = reporter.times.find(tool);
        // A benchmark filtered out or failed has no entry, so its ratio is left out.
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0)
            return;
        // Below 1 the client is faster: 120 ms against 100 ms prints 1.20.
        std::printf("%s / %s: %.2f\n", ours, tool, a->second / b->second);
    };
    // Must match the registered names exactly; after a change to MinTime or UseRealTime the lookup
    // misses and no ratio is printed.
    ratio("BM_Client_64MiB/min_time:2.000/real_time", "BM_CurlTool_64MiB/min_time:2.000/real_time");
    ratio("BM_Client_600x16KiB/min_time:2.000/real_time", "BM_CurlTool_600x16KiB/min_time:2.000/real_time");
    benchmark::Shutdown();
    return 0;
}
