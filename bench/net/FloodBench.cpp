// A game server that sends faster than the script reads: the server's own tool floods one
// connection with small frames while the real-time frame loop runs and a real Lua script handles
// every "@S,recv" event. Figures: payloads per second the script handles, the process's resident
// memory over the flood, the largest real-time gap between two frames, and breaks of the
// connection (a healthy flood must cause none). The argument is the handler's work per payload. Run with
// --flood-seconds=60 for the long figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "GameServer.h"
#include "bridge/ExLuaC.h"
#include "net/Frame.h"
#include "platform/core/FrameLoop.h"
#include "platform/core/Scheduler.h"
#include "platform/script/ScriptEngine.h"
#include "support/hooks/TestHooks.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPayloadSize = 64;
constexpr int kFramesPerWrite = 256;

// `work` is the number of loop rounds the handler spends on each payload beside counting it, to
// stand in for a script that does something with what it gets.
const char kScript[] = R"(
handled = 0
breaks = 0
work = 0
sink = 0
function ExCallLua(message)
  if message:byte(4) == 98 then breaks = breaks + 1 return end
  handled = handled + 1
  for i = 1, work do sink = (sink + i * #message) % 65521 end
end
)";

double ResidentMiB() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string Lua(const std::string& code) {
    lua_State* L = host::ScriptEngine::Get()->state();
    int top = lua_gettop(L);
    std::string out;
    if (luaL_loadstring(L, code.c_str()) == 0 && lua_pcall(L, 0, 1, 0) == 0 && lua_isstring(L, -1))
        out = lua_tostring(L, -1);
    lua_settop(L, top);
    return out;
}

double LuaNumber(const char* name) {
    return std::atof(Lua(std::string("return tostring(") + name + ")").c_str());
}

void BM_FloodFasterThanTheScript(benchmark::State& state) {
    const double seconds = netbench::FloodSeconds();
    gameserver::Options options;
    options.keepPayloads = false;
    gameserver::GameServer server(options, [](const std::string&) {});
    if (!server.start()) {
        state.SkipWithError("game server did not start");
        return;
    }
    ExLuaC::Get()->initialize();
    Lua(kScript);

    std::vector<uint8_t> batch;
    std::string payload(kPayloadSize, 'f');
    for (int i = 0; i < kFramesPerWrite; ++i) {
        std::vector<uint8_t> frame = wire_frame::Build(payload.data(), payload.size());
        batch.insert(batch.end(), frame.begin(), frame.end());
    }

    for (auto _ : state) {
        Lua("handled = 0 breaks = 0 work = " + std::to_string(state.range(0)));
        if (Lua("return ExCallC('@S,connect,' .. '" + server.address() + "')") != "") {
            state.SkipWithError("connect failed");
            return;
        }
        while (server.openConnections() < 1)
            std::this_thread::yield();
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            while (flooding.load())
                server.pushRaw(batch);
        });

        double rssStart = ResidentMiB(), rssMax = rssStart, worstGap = 0;
        auto start = Clock::now();
        auto lastFrame = start;
        auto nextSample = start + std::chrono::seconds(1);
        host::FrameLoop::Get().runRealTime(
            60, [&] { return std::chrono::duration<double>(Clock::now() - start).count() < seconds; },
            [&] {
                auto now = Clock::now();
                worstGap = std::max(worstGap, std::chrono::duration<double>(now - lastFrame).count());
                lastFrame = now;
                if (now >= nextSample) {
                    rssMax = std::max(rssMax, ResidentMiB());
                    // One request a second, so the send watchdog has something to judge.
                    Lua("ExCallC('@S,send,ping')");
                    nextSample += std::chrono::seconds(1);
                }
            });
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double rssEnd = ResidentMiB();
        rssMax = std::max(rssMax, rssEnd);
        flooding.store(false);
        Lua("ExCallC('@S,close')");
        flood.join();

        state.SetIterationTime(elapsed);
        state.counters["payloads_per_s"] = LuaNumber("handled") / elapsed;
        state.counters["worst_gap_ms"] = worstGap * 1000;
        state.counters["rss_start_MiB"] = rssStart;
        state.counters["rss_max_MiB"] = rssMax;
        state.counters["rss_end_MiB"] = rssEnd;
        state.counters["breaks"] = LuaNumber("breaks");
        state.counters["flood_s"] = elapsed;
    }
    host::TestHooks::ResetScheduler();
}
BENCHMARK(BM_FloodFasterThanTheScript)
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
