// What the HTTP client's tests share: waiting for every callback, and a body as text.
#pragma once

#include <string>
#include <vector>

#include "platform/http/HttpClient.h"
#include "simulator/core/FrameStepper.h"
#include "support/Frames.h"

namespace http_test {

// Pumps frames until every callback ran (or a generous real-time cap passes), then two more, so a
// second call of any callback would show.
inline bool PumpUntilIdle() {
    bool idle = testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 30);
    host::StepFrames(2);
    return idle;
}

inline std::string Text(const std::vector<char>& body) {
    return std::string(body.begin(), body.end());
}

}  // namespace http_test
