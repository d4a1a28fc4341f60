// Bridge codec throughput against libcurl's own URL escaping, and the cost of one "ExCallC" round
// trip against a bare Lua C function.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <lua.hpp>
#include <random>
#include <string>

#include "bridge/ExLuaC.h"
#include "kiv/URLEncoder.h"
#include "platform/script/ScriptEngine.h"
#include "support/hooks/TestHooks.h"

namespace {

constexpr size_t kMiB = 1 << 20;

const std::string& RandomBytes() {
    static std::string s = [] {
        std::mt19937 rng(1);
        std::string out(kMiB, '\0');
        for (auto& c : out)
            c = static_cast<char>(rng());
        return out;
    }();
    return s;
}

const std::string& AsciiText() {
    static std::string s = [] {
        const char* words[] = {"player",  "score", "level", "ok",    "gold",
                               "item_42", "name",  "Hello", "world."};
        std::mt19937 rng(2);
        std::string out;
        while (out.size() < kMiB) {
            out += words[rng() % 9];
            out += (rng() % 8 == 0) ? "," : " ";
        }
        out.resize(kMiB);
        return out;
    }();
    return s;
}

const std::string& Input(int which) {
    return which == 0 ? RandomBytes() : AsciiText();
}

void BM_Encode(benchmark::State& state) {
    const std::string& in = Input(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Kiv::URLEncoder::Encode<true>(in.data(), in.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(state.range(0) == 0 ? "random" : "ascii");
}

void BM_CurlEscape(benchmark::State& state) {
    const std::string& in = Input(static_cast<int>(state.range(0)));
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        char* out = curl_easy_escape(curl, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out);
        curl_free(out);
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(state.range(0) == 0 ? "random" : "ascii");
}

void BM_Decode(benchmark::State& state) {
    const std::string& raw = Input(static_cast<int>(state.range(0)));
    std::string in = Kiv::URLEncoder::Encode<true>(raw.data(), raw.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(Kiv::URLEncoder::Decode(in.data(), in.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(state.range(0) == 0 ? "random" : "ascii");
}

void BM_CurlUnescape(benchmark::State& state) {
    const std::string& raw = Input(static_cast<int>(state.range(0)));
    CURL* curl = curl_easy_init();
    char* escaped = curl_easy_escape(curl, raw.data(), static_cast<int>(raw.size()));
    std::string in = escaped;
    curl_free(escaped);
    for (auto _ : state) {
        int n = 0;
        char* out = curl_easy_unescape(curl, in.data(), static_cast<int>(in.size()), &n);
        benchmark::DoNotOptimize(out);
        curl_free(out);
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(state.range(0) == 0 ? "random" : "ascii");
}

void BM_PackUnpack3Fields1KiB(benchmark::State& state) {
    FieldList fields{"@S", "recv", RandomBytes().substr(0, 1024)};
    for (auto _ : state) {
        std::string msg = ExLuaC::packCLMsg(fields);
        benchmark::DoNotOptimize(ExLuaC::unpackCLMsg(std::move(msg)));
    }
}

int BareFunction(lua_State* L) {
    lua_pushstring(L, "ok");
    return 1;
}

void RunLuaLoop(benchmark::State& state, const char* call) {
    lua_State* L = host::ScriptEngine::Get()->state();
    std::string code = std::string("local n = ... for i = 1, n do local r = ") + call + " end";
    luaL_loadstring(L, code.c_str());
    int fn = luaL_ref(L, LUA_REGISTRYINDEX);
    const int kPerIteration = 1000;
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
        lua_pushinteger(L, kPerIteration);
        if (lua_pcall(L, 1, 0, 0))
            state.SkipWithError(lua_tostring(L, -1));
    }
    luaL_unref(L, LUA_REGISTRYINDEX, fn);
    state.SetItemsProcessed(state.iterations() * kPerIteration);
}

void BM_ExCallCRoundTrip(benchmark::State& state) {
    host::TestHooks::SetLogEcho(false);  // the dispatcher logs every call; the sink still runs
    ExLuaC::Get()->initialize();
    ExLuaC::Get()->setHandler("@B", [](const FieldList&) { return std::string("ok"); });
    RunLuaLoop(state, "ExCallC('@B,ping,42')");
}

void BM_BareLuaCFunction(benchmark::State& state) {
    lua_State* L = host::ScriptEngine::Get()->state();
    lua_pushcfunction(L, BareFunction);
    lua_setglobal(L, "bare");
    RunLuaLoop(state, "bare('@B,ping,42')");
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(0)->Arg(1);
BENCHMARK(BM_CurlEscape)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_CurlUnescape)->Arg(0)->Arg(1);
BENCHMARK(BM_PackUnpack3Fields1KiB);
BENCHMARK(BM_ExCallCRoundTrip);
BENCHMARK(BM_BareLuaCFunction);
BENCHMARK_MAIN();
