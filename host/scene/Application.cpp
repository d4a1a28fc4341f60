/*
 * Keeps one plain pointer to the latest constructed Application; destroying an earlier one leaves
 * that pointer alone.
 */
#include "platform/scene/Application.h"

namespace host {

namespace {
Application* g_application = nullptr;
}

Application* Application::Get() {
    return g_application;
}

Application::Application() {
    g_application = this;
}

Application::~Application() {
    if (g_application == this)
        g_application = nullptr;
}

}  // namespace host
