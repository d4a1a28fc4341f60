// Runs a program of the build as a child process and collects what it prints.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tools_test {

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally (killed at the time cap)
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs `program` with `args` (and extra environment entries "NAME=value"); kills it after
// `capSeconds` of real time. Standard input is empty; EXSHELL_LOG_QUIET is not passed on.
// `watch` (may be empty) sees the output so far after every read and returns a signal to send
// to the child, or 0.
using ProcessWatch = std::function<int(const ProcessResult& sofar)>;
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         double capSeconds = 60, const std::vector<std::string>& env = {},
                         const ProcessWatch& watch = {});

// The built host program.
std::string ExshellPath();

// How many times `what` stands in `text` (overlapping matches count).
size_t Count(const std::string& text, const std::string& what);

}  // namespace tools_test
