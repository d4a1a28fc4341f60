// Small helpers shared by the subcommands of the host program: usage errors, option values.
#pragma once

#include <string>
#include <vector>

namespace exshell {

// Exit statuses of every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Prints "exshell COMMAND: message" and a hint to standard error; returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);
// Prints "exshell COMMAND: message" to standard error; returns kExitFailure.
int Failure(const std::string& command, const std::string& message);

bool IsHelp(const std::string& arg);

// Parses a whole decimal or decimal-fraction number; false when the text is not one.
bool ParseNumber(const std::string& text, double* out);
bool ParseInt(const std::string& text, long* out);
// A shell API level as given on the command line: decimal digits only, 1 or more.
bool ParseShellLevel(const std::string& text, int* level);

// A percentage as given on the command line: decimal digits only, 0 to 100.
bool ParsePercent(const std::string& text, int* percent);
// The line that says which devices a rollout of `release` at `percent` reaches, shells without
// rollout support among them.
std::string RolloutReach(const std::string& release, int percent);

// The subcommands; args holds everything after the command word.
int RunCommand(const std::vector<std::string>& args);
int PublishCommand(const std::vector<std::string>& args);
int ServeCommand(const std::vector<std::string>& args);
int ScrambleCommand(const std::vector<std::string>& args);
int GameServerCommand(const std::vector<std::string>& args);
int KeygenCommand(const std::vector<std::string>& args);
int CheckCommand(const std::vector<std::string>& args);
int VerifyCommand(const std::vector<std::string>& args);
int PromoteCommand(const std::vector<std::string>& args);
int RolloutCommand(const std::vector<std::string>& args);
int ReleasesCommand(const std::vector<std::string>& args);

}  // namespace exshell
