// The log's standard-error echo as the host's frame loop drives it; host only, beside the
// implementation (LogSink.cpp). Any thread.
//
// Outside a frame every echoed line is written at once. Between OpenLogFrame and CloseLogFrame the
// lines gather and are written together when the frame closes, before a line of priority W or
// above, when 64 KiB are waiting, at exit (exit, quick_exit) and when a signal ends the process
// (faults, abort, and the ending signals that have no handler of the program's own).
#pragma once

namespace host {

void OpenLogFrame();
// Writes what the frame gathered.
void CloseLogFrame();
// Writes what is waiting now (before a wait that may last, for instance).
void FlushLogEcho();

}  // namespace host
