// Helpers of the connection tests: frame pumping with a real-time cap, and event recording.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/FrameLoop.h"

namespace nettest {

// Runs frames of `dt` engine seconds until `condition` holds; false when `realCap` real seconds
// pass first. Between frames the receive thread gets a moment to run.
template <typename F>
bool PumpUntil(F condition, double realCap = 10.0, float dt = 1.0f / 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(realCap);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        host::FrameLoop::Get().frame(dt);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

// Waits on real I/O alone (no frames run) until `condition` holds or `realCap` seconds pass.
template <typename F>
bool WaitUntil(F condition, double realCap = 10.0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(realCap);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

struct Event {
    int code;
    std::string data;
    double time;  // engine time of the delivery
    bool operator==(const std::pair<int, std::string>& o) const {
        return code == o.first && data == o.second;
    }
};

inline std::vector<std::pair<int, std::string>> Plain(const std::vector<Event>& events) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : events)
        out.emplace_back(e.code, e.data);
    return out;
}

}  // namespace nettest
