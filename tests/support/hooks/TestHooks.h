// The one way tests, benchmarks and fuzz targets reach the resets and switches that production
// code keeps for them. Main thread only, unless a function says otherwise.
//
// Where a hook lives: the host keeps its own in host-only headers beside each implementation
// (host/core/SchedulerHooks.h, host/scene/SceneHooks.h, host/files/FilesHooks.h,
// host/log/LogSinkHooks.h), so the interface headers under platform/ show only the interface. A
// core class keeps its hook private, spelled `xxxForTests()`, and names `host::TestHooks` its
// friend (forward-declared as `namespace host { class TestHooks; }`); a core module of free
// functions keeps it as a private static member of a small class of its own
// (socket_commands::Hooks). TestHooks gets one static function per hook, named for what it does,
// with the body in TestHooks.cpp forwarding to the hook. Call sites use only TestHooks.
#pragma once

namespace host {

class FileSystem;
class LogReceiver;

class TestHooks {
  public:
    // The resource catalogue forgets everything, as in a fresh process (ExResource).
    static void ResetResourceCatalogue();
    // The boot configuration forgets what earlier starts read, as in a fresh process (ExInit).
    static void ResetBootConfiguration();
    // The "@S" socket commands forget earlier connections' unanswered sends (count 0, last send
    // time now).
    static void ResetSocketCommands();
    // File bodies without a declared size stop at `bytes` instead of ExUtil::kFileCeiling (0 puts
    // the ceiling back), so a test can reach it without writing a gigabyte.
    static void SetFileCeiling(unsigned long long bytes);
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

    TestHooks() = delete;
};

}  // namespace host
