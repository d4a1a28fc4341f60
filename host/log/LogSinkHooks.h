// The log sink's switches for tests and the host program; host only, beside the implementation
// (LogSink.cpp). Any thread.
#pragma once

namespace host {

class LogReceiver;

namespace hooks {

// Turns the standard-error echo on or off (tests switch it off when EXSHELL_LOG_QUIET is set).
void SetLogEcho(bool on);
// Attaches or detaches a receiver of every log line. Receivers may nest; a detached receiver gets
// no further line once DetachLogReceiver returns.
void AttachLogReceiver(LogReceiver* receiver);
void DetachLogReceiver(LogReceiver* receiver);

}  // namespace hooks

}  // namespace host
