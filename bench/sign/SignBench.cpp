// What signed content costs a device: the signature check of a descriptor- or lists-sized file and
// the SHA-256 of a package, beside the MD5 a device computes over the same bytes anyway; and the
// one extra small request per signed file, fetched from `exshell serve`'s server on loopback
// through the HTTP client, against the same file fetched alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "exshell/ContentServer.h"
#include "kiv/MD5Util.h"
#include "platform/core/FrameLoop.h"
#include "simulator/core/FrameStepper.h"
#include "support/BootConfig.h"
#include "support/TestSupport.h"
#include "update/ExUtil.h"
#include "update/Signature.h"

namespace {

// Text shaped like a "lists" body: one "NAME MD5" line per file.
std::string ListsLike(size_t bytes) {
    std::string s = "7\n";
    for (int i = 0; s.size() < bytes; ++i)
        s += "images/tile" + std::to_string(i) + ".png 0123456789abcdef0123456789abcdef\n";
    s.resize(bytes);
    return s;
}

struct Keys {
    std::string publicKey, secretKey;
    Keys() {
        if (!content_signature::GenerateKeyPair(&publicKey, &secretKey))
            std::abort();
    }
};

const Keys& TheKeys() {
    static Keys k;
    return k;
}

void BM_Verify(benchmark::State& state) {
    const std::string body = ListsLike(static_cast<size_t>(state.range(0)));
    const std::string sig = content_signature::SignatureFile(TheKeys().secretKey, body.data(), body.size());
    for (auto _ : state) {
        auto check =
            content_signature::Verify(TheKeys().publicKey, body.data(), body.size(), sig.data(), sig.size());
        benchmark::DoNotOptimize(check);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// 150 B: a descriptor; 4 KiB and 64 KiB: lists of about 60 and 1000 files.
BENCHMARK(BM_Verify)->Arg(150)->Arg(4 << 10)->Arg(64 << 10);

void BM_Md5(benchmark::State& state) {
    const std::string body = ListsLike(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Kiv::MD5Util::Encode(body.data(), body.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(150)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_Sha256(benchmark::State& state) {
    const std::string body = ListsLike(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(content_signature::Sha256Hex(body.data(), body.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// 1 MiB: a script package.
BENCHMARK(BM_Sha256)->Arg(1 << 20);

struct Served {
    testing_support::TempDir dir;
    exshell::ContentServer server;
    std::string base;
    std::string lists = ListsLike(4 << 10);
    Served() {
        dir.write("lists", lists);
        dir.write("lists.sig",
                  content_signature::SignatureFile(TheKeys().secretKey, lists.data(), lists.size()));
        std::string error;
        if (!server.start(dir.path(), "127.0.0.1", 0, nullptr, &error))
            std::abort();
        base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
        testing_support::SetContentKey(TheKeys().publicKey);
    }
};

Served& TheServed() {
    static Served s;
    return s;
}

void Wait(const bool& done) {
    while (!done) {
        host::StepFrames(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// A 4 KiB "lists" as an unsigned device fetches it.
void BM_FetchListsUnsigned(benchmark::State& state) {
    Served& s = TheServed();
    for (auto _ : state) {
        bool done = false, ok = false;
        ExUtil::Get()->requestURL(s.base + "lists", [&](const char*, size_t size) {
            ok = size == s.lists.size();
            done = true;
        });
        Wait(done);
        if (!ok)
            state.SkipWithError("download failed");
    }
}
BENCHMARK(BM_FetchListsUnsigned)->UseRealTime();

// The same "lists", then its ".sig", checked: what a device with "content_pubkey" does.
void BM_FetchListsSigned(benchmark::State& state) {
    Served& s = TheServed();
    for (auto _ : state) {
        bool done = false, ok = false;
        ExUtil::Get()->requestURL(s.base + "lists", [&](const char* data, size_t size) {
            content_signature::FetchAndVerify(s.base + "lists", std::string(data, size),
                                              [&](content_signature::Check check, const std::string&) {
                                                  ok = check == content_signature::Check::kOk;
                                                  done = true;
                                              });
        });
        Wait(done);
        if (!ok)
            state.SkipWithError("signature refused");
    }
}
BENCHMARK(BM_FetchListsSigned)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
