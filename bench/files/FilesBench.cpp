// The script update by the file ("lua_files"), beside its peers. A Lua tree of 153 files and about
// 1.2 MB is published by the real publisher and served from loopback:
//   - the stored form: each file compressed on its own with zlib (what the store holds), with zstd
//     at level 19, and with zstd and a 64 KiB dictionary trained on the tree; the time is the
//     device's side (expanding every file), the counters the bytes;
//   - a one-line change in one file, with every request 40 ms late at the server: the bytes on the
//     wire against 1.2x (the changed file's stored form + descriptor + manifest), the package's
//     bytes (what the package path fetches), and the requests after the descriptor;
//   - 20 of 2,000 files changed, "parallel": 8, every request 40 ms late: the whole update, and its
//     file phase, beside `curl --parallel --parallel-max 8` fetching the same 20 stored files.
// Figures: run a release build by hand; CI runs each case once.
#include <benchmark/benchmark.h>
#include <zdict.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exshell/ContentServer.h"
#include "exshell/FileIo.h"
#include "exshell/Publisher.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "support/BootConfig.h"
#include "support/TestSupport.h"
#include "support/hooks/TestHooks.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"
#include "update/FileManifest.h"

namespace {

namespace fs = std::filesystem;

constexpr double kLatencySeconds = 0.04;

// Lua as game scripts are written: modules of methods over the same few dozen names.
std::string LuaModule(std::mt19937& rng, int index, size_t bytes) {
    static const char* names[] = {"player", "enemy", "scene", "layer",  "sprite", "label",  "config",
                                  "data",   "item",  "index", "count",  "value",  "result", "button",
                                  "panel",  "hero",  "level", "score",  "timer",  "event",  "handler",
                                  "buffer", "node",  "child", "parent", "width",  "height", "position"};
    static const char* verbs[] = {"Update", "Create", "Init", "OnTouch", "Refresh", "Load", "Save", "Show"};
    auto name = [&rng]() { return std::string(names[rng() % std::size(names)]); };
    std::string s =
        "-- module " + std::to_string(index) + "\nlocal M = class(\"Mod" + std::to_string(index) + "\")\n\n";
    for (int f = 0; s.size() < bytes; ++f) {
        s += "function M:" + name() + verbs[rng() % std::size(verbs)] + std::to_string(f) + "(" + name() +
             ", " + name() + ")\n";
        const int lines = 4 + static_cast<int>(rng() % 12);
        for (int l = 0; l < lines; ++l) {
            const std::string a = name(), b = name();
            switch (rng() % 5) {
                case 0:
                    s += "    local " + a + " = self." + b + " or " + std::to_string(rng() % 1000) + "\n";
                    break;
                case 1:
                    s += "    if " + a + " ~= nil and " + a + "." + b + " > " + std::to_string(rng() % 100) +
                         " then\n        " + a + ":set" + b + "(" + b + ", \"" + name() + "\")\n    end\n";
                    break;
                case 2:
                    s += "    for i, " + a + " in ipairs(self." + b + "List) do\n        " + a +
                         ":refresh(i)\n    end\n";
                    break;
                case 3:
                    s += "    -- " + name() + " " + name() + " " + name() + " " + name() + "\n";
                    break;
                default:
                    s += "    self." + a + " = " + b + " * " + std::to_string(rng() % 997) + "\n";
            }
        }
        s += "    return self\nend\n\n";
    }
    return s + "return M\n";
}

// The published folder served twice, as `exshell serve` serves it: at once, and with every
// request 40 ms late. Each request's line is kept.
struct Servers {
    exshell::ContentServer fast, slow;
    std::mutex mutex;
    std::vector<std::string> lines;  // "GET /path 200 BYTES"

    explicit Servers(const std::string& dir) {
        exshell::ContentServer::Network late;
        late.latency = std::chrono::milliseconds(static_cast<int>(kLatencySeconds * 1000));
        slow.setNetwork(late);
        auto log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
        if (!fast.start(dir, "127.0.0.1", 0, log, nullptr) || !slow.start(dir, "127.0.0.1", 0, log, nullptr))
            std::abort();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    // Requests and body bytes of the lines since the last reset.
    int requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(lines.size());
    }
    uint64_t bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t n = 0;
        for (const std::string& line : lines)
            n += std::strtoull(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10);
        return n;
    }
};

// A content project of `files` scripts of about `bytes` in all, and its published folder.
struct Published {
    testing_support::TempDir tmp;
    std::map<std::string, std::string> scripts;  // path below the scripts folder -> bytes
    std::unique_ptr<Servers> server;
    int files = 0;

    Published(int fileCount, size_t bytes, int parallel) : files(fileCount) {
        host::TestHooks::SetLogEcho(std::getenv("EXSHELL_BENCH_LOG") != nullptr);
        std::mt19937 rng(7);
        const size_t each = bytes / static_cast<size_t>(fileCount);
        for (int i = 0; i < fileCount; ++i) {
            const std::string path = "ex/part" + std::to_string(i % 9) + "/mod" + std::to_string(i) + ".lua";
            scripts[path] = LuaModule(rng, i, each / 2 + rng() % each);
        }
        scripts["ex/main.lua"] = "require('ex.part0.mod0')\n";
        for (const auto& [path, text] : scripts)
            tmp.write("project/scripts/" + path, text);
        tmp.write("project/content.json",
                  "{\"version\": \"1\", \"scripts\": {\"folder\": \"scripts\", \"parallel\": " +
                      std::to_string(parallel) + "}}");
        fs::create_directories(tmp.path() + "served");
        fs::create_directories(tmp.path() + "app/init");
        fs::create_directories(tmp.path() + "device");
        server = std::make_unique<Servers>(tmp.path() + "served");
        delay(false);
        host::Files::Get().setPackageRoot(tmp.path() + "app/");
        host::Files::Get().setWritablePath(tmp.path() + "device/");
        publish();
    }

    bool publish() {
        for (const auto& [path, text] : scripts)
            tmp.write("project/scripts/" + path, text);
        exshell::PublishOptions o;
        o.projectFile = tmp.path() + "project/content.json";
        o.outDir = tmp.path() + "served";
        o.url = url(false);
        o.allowUnknown = true;
        exshell::PublishReport report;
        return exshell::Publish(o, &report);
    }
    std::string served(const std::string& rel) const {
        std::string bytes;
        exshell::ReadWholeFile(tmp.path() + "served/1/" + rel, &bytes);
        return bytes;
    }
    content_format::Descriptor descriptor() const {
        const std::string d = served(content_format::kDefaultDescriptor);
        content_format::Descriptor out;
        content_format::ReadDescriptor(d.data(), d.size(), &out, nullptr, nullptr);
        return out;
    }
    void clearDevice() {
        fs::remove_all(tmp.path() + "device");
        fs::create_directories(tmp.path() + "device");
    }
    std::string url(bool late) const {
        return "http://127.0.0.1:" + std::to_string(late ? server->slow.port() : server->fast.port());
    }
    // The device asks the late server from its next start on (or the one on time again).
    void delay(bool on) {
        tmp.write("app/init/init.json", "{\"url\": \"" + url(on) +
                                            "\", \"version\": \"1\", \"lua_config\": \"lua_config.json\", "
                                            "\"lua_hot\": true, \"lua_files\": true}");
    }
};

// Frames at 60 a second in real time, as a device runs them, until done() holds.
bool PumpRealTime(const std::function<bool()>& done) {
    auto next = std::chrono::steady_clock::now();
    const auto until = next + std::chrono::seconds(120);
    while (!done()) {
        if (next > until)
            return false;
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
        host::FrameLoop::Get().frame(1.0f / 60);
    }
    return true;
}

// One update as a start makes it; true when it installed.
bool Update() {
    if (!testing_support::ConfigureFromInit())
        return false;
    int calls = 0;
    bool ok = false;
    ExLuaSource::Get()->tryUpdate([&](bool result) {
        ++calls;
        ok = result;
    });
    return PumpRealTime([&] { return calls > 0 && host::HttpClient::Get().pending() == 0; }) && ok;
}

Published& Tree153() {
    static Published p(153, 1200 * 1000, 8);
    return p;
}

// The stored form of every file of the tree: 0 zlib (the store's), 1 zstd, 2 zstd with a
// dictionary trained on the tree. Timed: expanding them all, as a device does.
void BM_StoredForm(benchmark::State& state) {
    const Published& p = Tree153();
    const int kind = static_cast<int>(state.range(0));
    std::string dict;
    if (kind == 2) {
        std::string samples;
        std::vector<size_t> sizes;
        for (const auto& [path, text] : p.scripts) {
            samples += text;
            sizes.push_back(text.size());
        }
        dict.resize(64 * 1024);
        const size_t n = ZDICT_trainFromBuffer(&dict[0], dict.size(), samples.data(), sizes.data(),
                                               static_cast<unsigned>(sizes.size()));
        if (ZDICT_isError(n)) {
            state.SkipWithError("dictionary training failed");
            return;
        }
        dict.resize(n);
    }
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::vector<std::string> stored;
    uint64_t storedBytes = 0, rawBytes = 0;
    for (const auto& [path, text] : p.scripts) {
        std::string out;
        if (kind == 0) {
            file_manifest::Compress(text.data(), text.size(), &out);
        } else {
            out.resize(ZSTD_compressBound(text.size()));
            const size_t n = kind == 1
                                 ? ZSTD_compressCCtx(cctx, &out[0], out.size(), text.data(), text.size(), 19)
                                 : ZSTD_compress_usingDict(cctx, &out[0], out.size(), text.data(),
                                                           text.size(), dict.data(), dict.size(), 19);
            out.resize(ZSTD_isError(n) ? 0 : n);
        }
        storedBytes += out.size();
        rawBytes += text.size();
        stored.push_back(std::move(out));
    }
    std::vector<size_t> sizes;
    for (const auto& [path, text] : p.scripts)
        sizes.push_back(text.size());
    std::string back;
    for (auto _ : state) {
        for (size_t i = 0; i < stored.size(); ++i) {
            if (kind == 0) {
                file_manifest::Expand(stored[i].data(), stored[i].size(), sizes[i], &back, nullptr);
            } else {
                back.resize(sizes[i]);
                if (kind == 1)
                    ZSTD_decompressDCtx(dctx, &back[0], back.size(), stored[i].data(), stored[i].size());
                else
                    ZSTD_decompress_usingDict(dctx, &back[0], back.size(), stored[i].data(), stored[i].size(),
                                              dict.data(), dict.size());
            }
            benchmark::DoNotOptimize(back.data());
        }
    }
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
    state.counters["raw_bytes"] = static_cast<double>(rawBytes);
    state.counters["stored_bytes"] = static_cast<double>(storedBytes);
    state.counters["dict_bytes"] = static_cast<double>(dict.size());
    state.counters["package_bytes"] = static_cast<double>(p.descriptor().files.zipSize);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rawBytes));
}
BENCHMARK(BM_StoredForm)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// With the timing paused: one update timed with every request 40 ms late, on a server whose counts
// start from 0. Its wall time in ms; a failed update marks the run with an error.
double TimedLateUpdate(benchmark::State& state, Published& p) {
    p.delay(true);
    p.server->reset();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Update();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    p.delay(false);
    if (!ok)
        state.SkipWithError("the update failed");
    return ms;
}

// A one-line change in one of the 153 files, every request 40 ms late.
void BM_OneLineChange(benchmark::State& state) {
    Published& p = Tree153();
    const std::string changed = "ex/part4/mod76.lua";
    const std::string original = p.scripts.at(changed);
    for (auto _ : state) {
        state.PauseTiming();
        p.scripts[changed] = original;
        p.clearDevice();
        if (!p.publish() || !Update()) {
            state.SkipWithError("installing the first release failed");
            break;
        }
        p.scripts[changed] = original + "-- hotfix\n";
        if (!p.publish()) {
            state.SkipWithError("publishing the change failed");
            break;
        }
        const double ms = TimedLateUpdate(state, p);
        const uint64_t wire = p.server->bytes();
        const content_format::Descriptor d = p.descriptor();
        std::string stored;
        file_manifest::Compress(p.scripts[changed].data(), p.scripts[changed].size(), &stored);
        const double goal =
            1.2 * static_cast<double>(stored.size() + p.served(content_format::kDefaultDescriptor).size() +
                                      p.served(d.files.manifest).size());
        state.counters["wire_bytes"] = static_cast<double>(wire);
        state.counters["goal_bytes"] = goal;
        state.counters["package_bytes"] = static_cast<double>(d.files.zipSize);
        state.counters["requests_after_descriptor"] = p.server->requests() - 1;
        state.counters["round_trips_after_descriptor"] = ms / (kLatencySeconds * 1000) - 1;
        state.ResumeTiming();
    }
    p.scripts[changed] = original;
}
BENCHMARK(BM_OneLineChange)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

Published& Tree2000() {
    static Published p(2000, 2000 * 600, 8);
    return p;
}

std::vector<std::string> Changed20(const Published& p) {
    std::vector<std::string> paths;
    int i = 0;
    for (const auto& [path, text] : p.scripts) {
        if (i++ % 100 == 7)
            paths.push_back(path);
    }
    paths.resize(20);
    return paths;
}

// 20 of 2,000 files changed, "parallel": 8, every request 40 ms late: the whole update; the counter
// "files_ms" is its part after the manifest came, beside BM_Curl20.
void BM_TwentyOfTwoThousand(benchmark::State& state) {
    Published& p = Tree2000();
    const std::vector<std::string> changed = Changed20(p);
    std::map<std::string, std::string> originals;
    for (const auto& path : changed)
        originals[path] = p.scripts[path];
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& path : changed)
            p.scripts[path] = originals[path];
        p.clearDevice();
        if (!p.publish() || !Update()) {
            state.SkipWithError("installing the first release failed");
            break;
        }
        for (const auto& path : changed)
            p.scripts[path] = originals[path] + "-- changed\n";
        p.publish();
        const double ms = TimedLateUpdate(state, p);
        state.counters["requests"] = p.server->requests();
        // The descriptor and the manifest come one after the other before any file.
        state.counters["files_ms"] = ms - 2 * kLatencySeconds * 1000;
        state.ResumeTiming();
    }
    for (const auto& path : changed)
        p.scripts[path] = originals[path];
}
BENCHMARK(BM_TwentyOfTwoThousand)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The peer: curl fetching the same 20 stored files, 8 at a time, each 40 ms late.
void BM_Curl20(benchmark::State& state) {
    Published& p = Tree2000();
    const std::vector<std::string> changed = Changed20(p);
    std::vector<file_manifest::Entry> entries;
    const content_format::Descriptor d = p.descriptor();
    const std::string manifest = p.served(d.files.manifest);
    file_manifest::ReadManifest(manifest.data(), manifest.size(), &entries, nullptr);
    const std::string out = p.tmp.path() + "curl/";
    const std::string config = p.tmp.path() + "curl.cfg";
    {
        std::ofstream cfg(config);
        for (const auto& e : entries) {
            for (const auto& path : changed) {
                if (e.path == path) {
                    cfg << "url = \"" << p.url(true) << "/1/" << file_manifest::StoreName(e.sha256) << "\"\n";
                    cfg << "output = \"" << out << e.sha256 << "\"\n";
                }
            }
        }
    }
    const std::string command =
        "curl -s --no-progress-meter --noproxy '*' -f --create-dirs --parallel "
        "--parallel-max 8 -K '" +
        config + "'";
    p.server->reset();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("curl failed");
    }
    state.counters["requests"] = p.server->requests();
}
BENCHMARK(BM_Curl20)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
