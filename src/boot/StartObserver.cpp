#include "boot/StartObserver.h"

namespace {
StartObserver* g_observer = nullptr;
}  // namespace

StartObserver* StartObserver::Get() {
    return g_observer;
}

void StartObserver::Set(StartObserver* observer) {
    g_observer = observer;
    update::SetStartEvents(observer);
}
