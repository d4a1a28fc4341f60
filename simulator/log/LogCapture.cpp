#include "simulator/log/LogCapture.h"

#include <algorithm>
#include <mutex>

#include "host/log/LogSinkHooks.h"

namespace host {

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

LogCapture::LogCapture() : state_(new State) {
    hooks::AttachLogReceiver(this);
}

LogCapture::~LogCapture() {
    hooks::DetachLogReceiver(this);
    delete state_;
}

void LogCapture::add(int priority, const char* tag, const char* text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.push_back(LogLine{priority, tag, text});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> LogCapture::texts(const std::string& tag) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& l : state_->lines)
        if (l.tag == tag)
            out.push_back(l.text);
    return out;
}

bool LogCapture::contains(const std::string& text, const std::string& tag) const {
    return count(text, tag) > 0;
}

size_t LogCapture::count(const std::string& text, const std::string& tag) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<size_t>(
        std::count_if(state_->lines.begin(), state_->lines.end(),
                      [&](const LogLine& l) { return l.tag == tag && l.text == text; }));
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace host
