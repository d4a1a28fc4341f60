// The one way tests and the host program reach the resets and switches that production code keeps
// for them. Host extras only: the core library and the device never contain these functions.
// Main thread only, unless a function says otherwise.
//
// Convention for a hook: the production class declares it private, spelled `xxxForTests()`, and
// names `host::TestHooks` its friend (forward-declared as `namespace host { class TestHooks; }`);
// a module of free functions keeps its hooks as private static members of a small class of its
// own (see LogSink, socket_commands::Hooks). TestHooks gets one static function per hook, named
// for what it does and declared here, with the body in TestHooks.cpp forwarding to the hook. The
// hook's body stays beside the state it touches. Call sites use only TestHooks.
#pragma once

namespace host {

class FileSystem;
class LogReceiver;

class TestHooks {
  public:
    // The resource catalogue forgets everything, as in a fresh process (ExResource).
    static void ResetResourceCatalogue();
    // The "@S" socket commands forget earlier connections' unanswered sends (count 0, last send
    // time now).
    static void ResetSocketCommands();
    // The scene manager drops every scene.
    static void ResetScenes();
    // The scheduler drops every timer and posted task.
    static void ResetScheduler();
    // The action runner cancels every action.
    static void ResetActions();
    // The event dispatcher drops every listener and every touch in progress.
    static void ResetTouches();

    // Every later file operation of Files goes to `fileSystem` (not owned; it must outlive its
    // use), or back to the real disk with nullptr. Swap it only while no other thread uses Files.
    static void UseFileSystem(FileSystem* fileSystem);

    // Any thread: turns the log's standard-error echo on or off (tests switch it off when
    // EXSHELL_LOG_QUIET is set).
    static void SetLogEcho(bool on);
    // Any thread: attaches or detaches a receiver of every log line; LogCapture
    // (simulator/log/LogCapture.h) does this for tests, which use it instead.
    static void AttachLogReceiver(LogReceiver* receiver);
    static void DetachLogReceiver(LogReceiver* receiver);

    TestHooks() = delete;
};

}  // namespace host
