// Event recording of the connection tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nettest {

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
