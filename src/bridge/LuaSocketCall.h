// The process-wide state of the "@S" socket commands, for tools and tests. Main thread only.
#pragma once

#include <cstdint>

class ExSocket;
namespace host {
class TestHooks;
}

namespace socket_commands {

// The connection every "@S" command uses (created with the state on first use).
ExSocket& Connection();
// Sends not yet answered; it carries over from one connection to the next.
int PendingCount();
// The wall-clock second of the last "send" (or of the first "@S" command).
int64_t LastSendTime();

// The commands' test hook; reached only through host::TestHooks.
class Hooks {
  private:
    friend class host::TestHooks;
    // Forgets earlier connections' unanswered sends (count 0, last send time now).
    static void resetForTests();
};

}  // namespace socket_commands
