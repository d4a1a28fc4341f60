// Bridge codec throughput against libcurl's own URL escaping, and the cost of one "ExCallC" round
// trip against a bare Lua C function and against string.format of its log line's text in the same
// Lua state: with the log echoed to standard error (here /dev/null), silenced, and for a 4 KiB
// message. The calls run inside frames, 100 to a frame, as a game's scripts make them. The 4 KiB
// message's field is also decoded alone, for the share of the call that its escapes take.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <lua.hpp>
#include <random>
#include <string>

#include "bridge/ExLuaC.h"
#include "kiv/URLEncoder.h"
#include "platform/core/FrameLoop.h"
#include "platform/core/Scheduler.h"
#include "platform/script/ScriptEngine.h"
#include "support/hooks/TestHooks.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// Built on first use and shared afterwards. The seed is fixed, so every run measures the same
// bytes; each one is the low 8 bits of a 32-bit draw, so zero bytes occur too. Callers take the
// reference before their timed loop, which keeps the generation out of the figures.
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

// Words joined by a comma about once in eight times, otherwise by a space. The loop can overshoot
// by at most 7 bytes (a 7-letter word plus separator added at kMiB - 1), and the resize cuts that
// off.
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

// The index is the benchmark's Arg: 0 is the random input, anything else the text. The labels set
// below repeat this mapping, so both must change together.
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
        // The escaped string belongs to the caller and must go back through curl_free, so
        // allocation and release are part of the timed work.
        curl_free(out);
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(state.range(0) == 0 ? "random" : "ascii");
}

void BM_Decode(benchmark::State& state) {
    const std::string& raw = Input(static_cast<int>(state.range(0)));
    // The rate below counts the encoded bytes read, not the raw bytes they came from, so its base
    // is in.size() and not 1 MiB.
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
    // Copying up to the terminator is enough here, because escaping turns a zero byte into "%00"
    // and leaves none inside the text.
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

// One field of the 4 KiB bridge message (below) decoded into a string kept from call to call, as
// the dispatcher decodes it.
void BM_DecodeField4KiB(benchmark::State& state) {
    const std::string& raw = AsciiText();
    const std::string in = Kiv::URLEncoder::Encode<true>(raw.data(), 4096).substr(0, 4096);
    std::string out;
    for (auto _ : state) {
        Kiv::URLEncoder::Decode(in.data(), in.size(), &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_PackUnpack3Fields1KiB(benchmark::State& state) {
    FieldList fields{"@S", "recv", RandomBytes().substr(0, 1024)};
    for (auto _ : state) {
        std::string msg = ExLuaC::packCLMsg(fields);
        // The message is given up to the unpacker as an rvalue, which is why it is packed anew in
        // each iteration.
        benchmark::DoNotOptimize(ExLuaC::unpackCLMsg(std::move(msg)));
    }
}

int BareFunction(lua_State* L) {
    lua_pushstring(L, "ok");
    return 1;
}

// Runs `call` kPerFrame times in one frame per iteration. `call` may use `m`, one of the eight
// messages of `messages` (Lua table constructor) in turn: with a message that never changes and a
// result never used, the compiler would take string.format out of the loop.
void RunLuaLoop(benchmark::State& state, const char* call, const std::string& messages = "{}") {
    lua_State* L = host::ScriptEngine::Get()->state();
    std::string code = "local ms, t = " + messages +
                       ", {} return function(n) for i = 1, n do local m = ms[i % 8 + 1] t[i % 8] = " + call +
                       " end end";
    if (luaL_loadstring(L, code.c_str()) || lua_pcall(L, 0, 1, 0)) {
        state.SkipWithError(lua_tostring(L, -1));
        lua_pop(L, 1);
        return;
    }
    int fn = luaL_ref(L, LUA_REGISTRYINDEX);
    const int kPerFrame = 100;
    bool failed = false;
    for (auto _ : state) {
        host::Scheduler::Get().performOnMainThread([&] {
            lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
            lua_pushinteger(L, kPerFrame);
            if (lua_pcall(L, 1, 0, 0)) {
                failed = true;
                lua_pop(L, 1);
            }
        });
        host::FrameLoop::Get().frame(0);
    }
    if (failed)
        state.SkipWithError("the Lua loop failed");
    luaL_unref(L, LUA_REGISTRYINDEX, fn);
    state.SetItemsProcessed(state.iterations() * kPerFrame);
}

// The log line's standard-error echo, on (to /dev/null) or off, for one benchmark.
class Echo {
  public:
    explicit Echo(bool on) {
        host::TestHooks::SetLogEcho(on);
        if (on) {
            saved_ = ::dup(2);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, 2);
            ::close(null);
        }
    }
    ~Echo() {
        host::TestHooks::SetLogEcho(false);
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;

  private:
    int saved_ = -1;
};

void InitBridge() {
    ExLuaC::Get()->initialize();
    ExLuaC::Get()->setHandler("@B", [](const FieldList&) { return std::string("ok"); });
}

// Eight short messages, "@B,ping,40" to "@B,ping,47".
std::string ShortMessages() {
    std::string list = "{";
    for (int i = 0; i < 8; ++i)
        list += "'@B,ping,4" + std::to_string(i) + "',";
    return list + "}";
}

// Eight messages of 4 KiB: "@B,ping," and encoded text (spaces as "+", commas as escapes), told
// apart by their last digit.
std::string LongMessages() {
    const std::string& text = AsciiText();
    std::string field = Kiv::URLEncoder::Encode<true>(text.data(), 4096);
    field.resize(4096 - 9);
    while (field.back() == '%' || field[field.size() - 2] == '%')
        field.pop_back();
    std::string list = "{";
    for (int i = 0; i < 8; ++i)
        list += "'@B,ping," + field + std::to_string(i) + "',";
    return list + "}";
}

// Log line echoed to standard error.
void BM_ExCallCLogged(benchmark::State& state) {
    Echo echo(true);
    InitBridge();
    RunLuaLoop(state, "ExCallC(m)", ShortMessages());
}

// The dispatcher still logs every call; the sink runs without the echo.
void BM_ExCallCSilenced(benchmark::State& state) {
    Echo echo(false);
    InitBridge();
    RunLuaLoop(state, "ExCallC(m)", ShortMessages());
}

void BM_ExCallC4KiBLogged(benchmark::State& state) {
    Echo echo(true);
    InitBridge();
    RunLuaLoop(state, "ExCallC(m)", LongMessages());
}

// The peers: the log line's text built by string.format in the same state.
void BM_StringFormat(benchmark::State& state) {
    RunLuaLoop(state, "string.format('[C]ExCallFromLua arg: %s', m)", ShortMessages());
}

void BM_StringFormat4KiB(benchmark::State& state) {
    RunLuaLoop(state, "string.format('[C]ExCallFromLua arg: %s', m)", LongMessages());
}

void BM_BareLuaCFunction(benchmark::State& state) {
    lua_State* L = host::ScriptEngine::Get()->state();
    lua_pushcfunction(L, BareFunction);
    lua_setglobal(L, "bare");
    RunLuaLoop(state, "bare(m)", ShortMessages());
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(0)->Arg(1);
BENCHMARK(BM_CurlEscape)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_CurlUnescape)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeField4KiB);
BENCHMARK(BM_PackUnpack3Fields1KiB);
BENCHMARK(BM_ExCallCLogged);
BENCHMARK(BM_ExCallCSilenced);
BENCHMARK(BM_ExCallC4KiBLogged);
BENCHMARK(BM_StringFormat);
BENCHMARK(BM_StringFormat4KiB);
BENCHMARK(BM_BareLuaCFunction);
BENCHMARK_MAIN();
