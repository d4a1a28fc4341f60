#include "update/UpdateSettings.h"

#include <utility>

namespace update {

namespace {
Settings& Current() {
    static Settings* settings = new Settings;  // lives until exit, as the singletons that read it
    return *settings;
}
StartEvents* g_events = nullptr;
}  // namespace

const Settings& CurrentSettings() {
    return Current();
}

void Configure(Settings settings) {
    Current() = std::move(settings);
}

StartEvents* CurrentStartEvents() {
    return g_events;
}

void SetStartEvents(StartEvents* events) {
    g_events = events;
}

}  // namespace update
