/*
 * Forwards each call straight to the module that owns the hook and keeps no state of its own. Two
 * of the core classes are reached through the instance their Get() returns, the others through a
 * static member, and the host's modules through hooks::, so a reset acts on what the whole program
 * shares.
 */
#include "support/hooks/TestHooks.h"

#include "boot/ExInit.h"
#include "bridge/LuaSocketCall.h"
#include "host/core/SchedulerHooks.h"
#include "host/files/FilesHooks.h"
#include "host/log/LogSinkHooks.h"
#include "host/scene/SceneHooks.h"
#include "update/ExResource.h"
#include "update/ExUtil.h"

namespace host {

void TestHooks::ResetResourceCatalogue() {
    ExResource::Get()->resetForTests();
}

void TestHooks::ResetBootConfiguration() {
    ExInit::Get()->resetForTests();
}

void TestHooks::SetFileCeiling(unsigned long long bytes) {
    ExUtil::setFileCeilingForTests(bytes);
}

void TestHooks::ResetSocketCommands() {
    socket_commands::Hooks::resetForTests();
}

void TestHooks::ResetScenes() {
    hooks::ResetScenes();
}

void TestHooks::ResetScheduler() {
    hooks::ResetScheduler();
}

void TestHooks::ResetActions() {
    hooks::ResetActions();
}

void TestHooks::ResetTouches() {
    hooks::ResetTouches();
}

void TestHooks::UseFileSystem(FileSystem* fileSystem) {
    hooks::UseFileSystem(fileSystem);
}

void TestHooks::SetLogEcho(bool on) {
    hooks::SetLogEcho(on);
}

}  // namespace host
