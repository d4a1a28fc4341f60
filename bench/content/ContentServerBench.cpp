// Small files fetched one after another from `exshell serve`'s server through the HTTP client, as a
// device updates a resource directory: every request after the first reuses the kept-alive
// connection, so a reply held back by the server's TCP stack shows here as tens of milliseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "exshell/ContentServer.h"
#include "platform/http/HttpClient.h"
#include "simulator/core/FrameStepper.h"
#include "support/TestSupport.h"

namespace {

constexpr int kFiles = 20;

struct Served {
    testing_support::TempDir dir;
    exshell::ContentServer server;
    int port = 0;
    Served() {
        for (int i = 0; i < kFiles; ++i)
            dir.write("res/" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
        std::string error;
        if (!server.start(dir.path(), "127.0.0.1", 0, nullptr, &error))
            std::abort();
        port = server.port();
    }
};

Served& TheServed() {
    static Served s;
    return s;
}

void BM_ContentServer_SmallFilesOneAfterAnother(benchmark::State& state) {
    Served& s = TheServed();
    const std::string base = "http://127.0.0.1:" + std::to_string(s.port) + "/res/";
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; i < kFiles && ok; ++i) {
            bool done = false;
            host::HttpClient::Get().send(
                {base + std::to_string(i) + ".txt", [&](const host::HttpResponse& r) {
                     ok = r.succeeded;
                     done = true;
                 }});
            while (!done) {
                host::StepFrames(1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        if (!ok)
            state.SkipWithError("download failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}
BENCHMARK(BM_ContentServer_SmallFilesOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
