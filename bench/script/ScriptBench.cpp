// Loading a script file: plain against encrypted (the cost of XXTEA in front of the Lua parser),
// and decrypting alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <lua.hpp>
#include <string>

#include "host/script/Xxtea.h"
#include "platform/files/Files.h"
#include "platform/script/ScriptEngine.h"

namespace {

// One key and sign pair serves EncryptFile, the engine and DecryptFile, so the encrypted copy and
// its readers must change together.
const char kKey[] = "kqa315";
const char kSign[] = "cegdzcq";

// About 100 KB of ordinary script: many small functions and a table.
const std::string& Script() {
    // Built once, on first use. The size is tested before each append, so the text ends slightly
    // past 102400 bytes with its last function whole.
    static std::string s = [] {
        std::string out = "local t = {}\n";
        for (int i = 0; out.size() < 100 * 1024; ++i)
            out += "t[" + std::to_string(i) + "] = function(a, b) local c = a * " + std::to_string(i) +
                   " + b return c, 'text " + std::to_string(i) + "' end\n";
        return out + "return #t\n";
    }();
    return s;
}

// Writes the same script plain and encrypted into a fresh directory, then makes that the package
// root so LoadFile can pass bare file names.
struct Fixture {
    std::string dir;
    Fixture() {
        dir = (std::filesystem::temp_directory_path() / "exshell-bench-XXXXXX").string();
        if (!mkdtemp(dir.data()))
            std::abort();
        // The slash has to wait: mkdtemp rewrites the buffer in place and requires it to end in
        // XXXXXX.
        dir += "/";
        host::Files& files = host::Files::Get();
        files.writeText(dir + "plain.lua", Script());
        files.writeText(dir + "enc.lua", host::xxtea::EncryptFile(Script(), kKey, kSign));
        files.setPackageRoot(dir);
        host::ScriptEngine::Get()->setKeyAndSign(kKey, kSign);
    }
    ~Fixture() { host::Files::Get().removeDirectory(dir); }
};

void LoadFile(benchmark::State& state, const char* name) {
    // Both load benchmarks share this fixture; it is built at the first call, ahead of the timed
    // loop.
    static Fixture fixture;
    host::ScriptEngine* engine = host::ScriptEngine::Get();
    lua_State* L = engine->state();
    for (auto _ : state) {
        if (!engine->loadScriptFile(L, name))
            state.SkipWithError("load failed");
        // Drops the loaded chunk without calling it, so the Lua stack does not grow with the
        // iterations.
        lua_pop(L, 1);
    }
    // Counts plain script bytes for both variants, which keeps their rates comparable.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Script().size()));
}

void BM_LoadPlainScript(benchmark::State& state) {
    LoadFile(state, "plain.lua");
}
void BM_LoadEncryptedScript(benchmark::State& state) {
    LoadFile(state, "enc.lua");
}

void BM_DecryptOnly(benchmark::State& state) {
    // Encrypting happens once, outside the loop, so only decryption is timed.
    std::string file = host::xxtea::EncryptFile(Script(), kKey, kSign), plain;
    for (auto _ : state) {
        host::xxtea::DecryptFile(file, kKey, kSign, &plain);
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Script().size()));
}

BENCHMARK(BM_LoadPlainScript);
BENCHMARK(BM_LoadEncryptedScript);
BENCHMARK(BM_DecryptOnly);

}  // namespace

BENCHMARK_MAIN();
