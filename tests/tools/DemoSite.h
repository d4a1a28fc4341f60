// The demo as scripts/demo.sh runs it: its content project published and served on loopback, the
// game server beside it, and a copy of its app package pointed at both.
#pragma once

#include <string>
#include <vector>

#include "exshell/ContentServer.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#if EXSHELL_HAVE_GAMESERVER
#include "GameServer.h"
#endif

namespace demo_test {

// Main thread only. Owns its folder and servers; they stop and go at destruction.
class DemoSite {
  public:
    DemoSite();
    // Publishes, serves and copies the app package; a failure is a fatal test failure (wrap the
    // call in ASSERT_NO_FATAL_FAILURE).
    void prepare();
    // Runs the app package with the host program, with `env` added to the child's environment.
    testing_support::ProcessResult run(const std::vector<std::string>& env = {}) const;
    // The folder holding the served tree ("public"), the app ("app") and its data ("data").
    const std::string& dir() const { return work_.path(); }

  private:
    testing_support::TempDir work_;
    exshell::ContentServer content_;
#if EXSHELL_HAVE_GAMESERVER
    gameserver::GameServer server_;
#endif
};

}  // namespace demo_test
