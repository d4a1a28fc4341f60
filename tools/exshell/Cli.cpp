/*
 * Turns command-line text into checked values and builds the messages the subcommands print. The
 * parsers report bad text by returning false and print nothing themselves. The two message helpers
 * return the exit status, so a subcommand can print and return in one statement.
 */
#include "exshell/Cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kiv/ShellLevel.h"

namespace exshell {

int UsageError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "exshell %s: %s\n(see 'exshell %s --help')\n", command.c_str(), message.c_str(),
                 command.c_str());
    return kExitUsage;
}

int Failure(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "exshell %s: %s\n", command.c_str(), message.c_str());
    return kExitFailure;
}

bool IsHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

bool ParseNumber(const std::string& text, double* out) {
    // strtod also takes "nan", "inf" and hexadecimal forms; a time given as one is a mistake.
    if (text.empty() || text.find_first_not_of("0123456789.+-eE") != std::string::npos)
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old value would fail good
    // text.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // "1.5e" stops at the "e", short of the end, and "1e999" overflows; both are refused with *out
    // untouched.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool ParseInt(const std::string& text, long* out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // A sign is accepted, so "-5" gives -5 and range checks fall to the caller.
    if (errno != 0 || end != text.c_str() + text.size())
        return false;
    *out = v;
    return true;
}

bool ParseShellLevel(const std::string& text, int* level) {
    // Nine digits at most, 999999999, fit an int, so overflow needs no check.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *level = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    // "0" gets this far and is stored before being refused, so use *level only on true.
    return *level >= 1;
}

bool ParsePercent(const std::string& text, int* percent) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *percent = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    // "101" is refused here, "1000" already by its length.
    return *percent <= 100;
}

std::string RolloutReach(const std::string& release, int percent) {
    const std::string level = std::to_string(shell_api::kRolloutLevel);
    return "rollout: release " + release + " goes to " + std::to_string(percent) +
           "% of the devices of shell level " + level + " and above; a shell below level " + level +
           " does not read \"rollout\" and takes the release at any percentage";
}

}  // namespace exshell
