#include "support/hooks/TestHooks.h"

#include "bridge/LuaSocketCall.h"
#include "platform/core/Scheduler.h"
#include "platform/files/Files.h"
#include "platform/log/LogSink.h"
#include "platform/scene/Action.h"
#include "platform/scene/SceneManager.h"
#include "platform/scene/Touch.h"
#include "update/ExResource.h"

namespace host {

void TestHooks::ResetResourceCatalogue() {
    ExResource::Get()->resetForTests();
}

void TestHooks::ResetSocketCommands() {
    socket_commands::Hooks::resetForTests();
}

void TestHooks::ResetScenes() {
    SceneManager::Get().resetForTests();
}

void TestHooks::ResetScheduler() {
    Scheduler::Get().resetForTests();
}

void TestHooks::ResetActions() {
    ActionRunner::Get().resetForTests();
}

void TestHooks::ResetTouches() {
    EventDispatcher::Get().resetForTests();
}

void TestHooks::UseFileSystem(FileSystem* fileSystem) {
    Files::Get().setFileSystemForTests(fileSystem);
}

void TestHooks::SetLogEcho(bool on) {
    LogSink::setEchoForTests(on);
}

void TestHooks::AttachLogReceiver(LogReceiver* receiver) {
    LogSink::attachForTests(receiver);
}

void TestHooks::DetachLogReceiver(LogReceiver* receiver) {
    LogSink::detachForTests(receiver);
}

}  // namespace host
