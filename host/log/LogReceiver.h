// A receiver of every line of the host's system log and engine log (the tests' log capture and
// the host program's log watch). Host only: a device's log has no receivers. Attached and
// detached with host/log/LogSinkHooks.h.
#pragma once

namespace host {

// Gets every line written while attached, whatever the echo's filter, on the writing thread.
class LogReceiver {
  public:
    virtual void receive(int priority, const char* tag, const char* text) = 0;

  protected:
    ~LogReceiver() = default;
};

}  // namespace host
