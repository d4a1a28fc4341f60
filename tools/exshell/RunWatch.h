// What `exshell run` reports beyond the log: the event stream, the outcome of the start, and the
// data folder it owns for the run. Main thread only, unless a function says otherwise.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "boot/StartObserver.h"
#include "host/log/LogReceiver.h"

namespace host {
struct HttpResponse;
}

namespace exshell {

// Exit statuses of `run` besides kExitOk, kExitFailure and kExitUsage.
constexpr int kRunStartFailed = 3;
constexpr int kRunScriptError = 4;
constexpr int kRunRealTimeUp = 5;
constexpr int kRunRolledBack = 6;
constexpr int kRunGameTimeUp = 124;

// One JSON object per line, to a file or standard output; see docs/command-line.md for the keys.
// Owns its file.
class RunEvents {
  public:
    struct Field {
        enum Kind { kText, kNumber, kFlag } kind;
        const char* key;
        std::string text;
        double number = 0;
        bool flag = false;
    };
    static Field Text(const char* key, std::string value) { return {Field::kText, key, std::move(value)}; }
    static Field Number(const char* key, double value) { return {Field::kNumber, key, {}, value}; }
    static Field Flag(const char* key, bool value) { return {Field::kFlag, key, {}, 0, value}; }

    RunEvents() = default;
    ~RunEvents();
    RunEvents(const RunEvents&) = delete;
    RunEvents& operator=(const RunEvents&) = delete;

    // "-" is standard output. False with the reason when the file cannot be made.
    bool open(const std::string& target, std::string* why);
    // `t` is game time in seconds since the launch; each line is flushed at once.
    void write(double t, const char* event, const std::vector<Field>& fields = {});

  private:
    std::FILE* out_ = nullptr;
    bool own_ = false;
};

// Follows the start sequence (through the core's start observer, the log and the HTTP client's
// observer) into events and an outcome. Install once; it stays installed for the process.
class StartWatch final : public StartObserver, public host::LogReceiver {
  public:
    // kRolledBack: a main script ran without an error, but only after the package on trial was
    // replaced by the last good one.
    enum class Outcome { kPending, kStarted, kRolledBack, kStepFailed, kScriptError };

    // `gameTime` gives the event time; `configurationReason` is why init/init.json cannot serve
    // ("" when it looks fine), the reason line of a failed first step.
    StartWatch(RunEvents* events, double (*gameTime)(), std::string configurationReason);
    void install();

    // The outcome of the first start, and the line that says it (for a failure).
    Outcome outcome() const { return outcome_; }
    const std::string& outcomeLine() const { return outcomeLine_; }
    // The package rolled back before the outcome was known, and why ("" when none was).
    const std::string& rollbackDigest() const { return rollbackDigest_; }
    const std::string& rollbackReason() const { return rollbackReason_; }

    void stepStarted(int step) override;
    void stepEnded(int step, bool ok, bool skipped) override;
    void mainScriptStarting() override;
    void mainScriptReturned() override;
    // A rollback after a main-script error runs the last good package's main script in the same
    // start; the outcome is then kRolledBack when that run returns cleanly, else that run's error.
    void rolledBack(const std::string& digest, const std::string& reason) override;
    void offlineStart(const std::string& digest) override;
    // Any thread.
    void receive(int priority, const char* tag, const char* text) override;

  private:
    void onTransfer(const std::string& url, const host::HttpResponse& response);

    RunEvents* events_;
    double (*gameTime_)();
    std::string configurationReason_;
    Outcome outcome_ = Outcome::kPending;
    std::string outcomeLine_;
    std::string rollbackDigest_, rollbackReason_;
    std::string failedDownload_;  // the last failed download of the step in progress

    std::mutex mutex_;
    bool inStep_ = false;        // guarded by mutex_
    bool inMainScript_ = false;  // guarded by mutex_
    std::string lastLine_;       // guarded by mutex_: the last system-log line of the step
    std::string scriptError_;    // guarded by mutex_: the first error the main script raised
};

// The writable path a run of `appDir` uses without --data: one folder per app package, named
// after its folder and told apart by its absolute path.
std::string DefaultDataDir(const std::string& appDir);

// Takes the lock of the data folder for the rest of the process. False with the reason when
// another run holds it or the lock file cannot be made.
bool LockDataFolder(const std::string& dataDir, std::string* why);

// Removes everything in the data folder but its lock. False with the reason when something stays
// (or the app folder lies inside it).
bool EmptyDataFolder(const std::string& dataDir, const std::string& appDir, std::string* why);

}  // namespace exshell
