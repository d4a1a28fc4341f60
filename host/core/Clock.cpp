#include "platform/core/Clock.h"

#include <atomic>
#include <chrono>

namespace host {

struct Clock::State {
    // Written by the main thread, read by any thread (the socket watchdog, log stamps).
    std::atomic<double> seconds{0.0};
    int64_t wallAtStart = 0;
};

Clock& Clock::Get() {
    static Clock clock;
    return clock;
}

Clock::Clock() : state_(new State) {
    state_->wallAtStart =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

double Clock::now() const {
    return state_->seconds.load(std::memory_order_acquire);
}

int64_t Clock::wallSeconds() const {
    return state_->wallAtStart + static_cast<int64_t>(now());
}

void Clock::advance(double seconds) {
    if (seconds <= 0)
        return;
    state_->seconds.store(now() + seconds, std::memory_order_release);
}

}  // namespace host
