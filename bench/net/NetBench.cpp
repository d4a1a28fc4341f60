// The game connection over loopback against the game server tool: payload and byte rates through
// ExSocket::send and the receive thread, beside a plain blocking echo of the same frames over the
// same socket primitives, and the time from a frame's arrival to its delivery on the main thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GameServer.h"
#include "kiv/kiv_socket.h"
#include "net/ExSocket.h"
#include "net/Frame.h"
#include "platform/core/FrameLoop.h"
#include "platform/core/Scheduler.h"
#include "support/hooks/TestHooks.h"

namespace {

using Clock = std::chrono::steady_clock;

gameserver::Options EchoOptions() {
    gameserver::Options o;
    o.keepPayloads = false;
    return o;
}

gameserver::GameServer& Server() {
    static gameserver::GameServer* server = [] {
        auto* s = new gameserver::GameServer(EchoOptions(), [](const std::string&) {});
        s->start();
        return s;
    }();
    return *server;
}

constexpr int kBatch = 32;

// Sends a batch through ExSocket and runs delivery ticks (virtual 0.1 s frames, so the tick's
// wait is not counted) until every echo has been delivered.
double ExSocketBatch(ExSocket& socket, const std::string& payload, int& delivered) {
    auto start = Clock::now();
    int target = delivered + kBatch;
    for (int i = 0; i < kBatch; ++i)
        socket.send(payload.size(), payload.data());
    while (delivered < target)
        host::FrameLoop::Get().frame(0.1f);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same frames written and read back with the plain blocking primitives.
double PlainBatch(Kiv::Connector& socket, const std::vector<uint8_t>& frame) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        for (size_t at = 0; at < frame.size();)
            at += static_cast<size_t>(socket.send(frame.data() + at, frame.size() - at, Kiv::MW_None));
    }
    wire_frame::Cutter cutter;
    int got = 0;
    char chunk[1024];
    while (got < kBatch && socket.isConnect()) {
        long n = socket.receive(chunk, sizeof chunk, Kiv::MW_None);
        cutter.feed(chunk, static_cast<size_t>(n), [&](std::vector<uint8_t>&&) { ++got; });
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_EchoThroughput(benchmark::State& state) {
    std::string payload(static_cast<size_t>(state.range(0)), 'p');
    std::vector<uint8_t> frame = wire_frame::Build(payload.data(), payload.size());
    ExSocket framed;
    int delivered = 0;
    if (!framed.connect(Server().address(),
                        [&](const int& code, const std::string&) { delivered += code == 0; })) {
        state.SkipWithError("connect failed");
        return;
    }
    Kiv::Connector plain;
    Kiv::IPv4 address("127.0.0.1", Server().port());
    if (!plain.open(Kiv::AF_IPv4, Kiv::ST_Stream, Kiv::IPP_Default) || !plain.connect(address)) {
        state.SkipWithError("plain connect failed");
        return;
    }
    double framedSeconds = 0, plainSeconds = 0;
    for (auto _ : state) {
        framedSeconds += ExSocketBatch(framed, payload, delivered);
        plainSeconds += PlainBatch(plain, frame);
    }
    double payloads = static_cast<double>(state.iterations()) * kBatch;
    double bytes = payloads * static_cast<double>(payload.size());
    state.counters["exsocket_payloads_per_s"] = payloads / framedSeconds;
    state.counters["plain_payloads_per_s"] = payloads / plainSeconds;
    state.counters["exsocket_MiB_per_s"] = bytes / framedSeconds / (1024 * 1024);
    state.counters["plain_MiB_per_s"] = bytes / plainSeconds / (1024 * 1024);
    state.counters["ratio_exsocket_to_plain"] = plainSeconds / framedSeconds;
    framed.close();
    host::TestHooks::ResetScheduler();
}
BENCHMARK(BM_EchoThroughput)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

// Real-time frames: the server pushes one payload, the main loop runs frames with the real time
// that passed; the figure is the real time from the push to the callback.
void BM_ArrivalToDelivery(benchmark::State& state) {
    ExSocket socket;
    Clock::time_point deliveredAt;
    bool delivered = false;
    if (!socket.connect(Server().address(), [&](const int& code, const std::string&) {
            if (code == 0) {
                delivered = true;
                deliveredAt = Clock::now();
            }
        })) {
        state.SkipWithError("connect failed");
        return;
    }
    while (Server().openConnections() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double worst = 0, total = 0;
    auto last = Clock::now();
    auto frame = [&] {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        auto now = Clock::now();
        host::FrameLoop::Get().frame(std::chrono::duration<float>(now - last).count());
        last = now;
    };
    long round = 0;
    for (auto _ : state) {
        delivered = false;
        ++round;
        // The frame loop keeps running while the push comes at a varying phase of the tick.
        auto pushAt = Clock::now() + std::chrono::microseconds(1000 + (round * 7919) % 100000);
        while (Clock::now() < pushAt)
            frame();
        auto pushedAt = Clock::now();
        Server().pushPayload("latency");
        while (!delivered)
            frame();
        double latency = std::chrono::duration<double>(deliveredAt - pushedAt).count();
        state.SetIterationTime(latency);
        total += latency;
        worst = latency > worst ? latency : worst;
    }
    state.counters["mean_ms"] = total / static_cast<double>(state.iterations()) * 1000;
    state.counters["worst_ms"] = worst * 1000;
    socket.close();
    host::TestHooks::ResetScheduler();
}
BENCHMARK(BM_ArrivalToDelivery)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
