/*
 * Follows an app's start and writes what happens as JSON, one object per line, while settling on a
 * single outcome for the whole start. StartWatch gets its facts from step and script callbacks,
 * from log lines and from finished HTTP transfers; it passes each event to RunEvents and keeps the
 * latest failure details so that a failed step can be explained. The outcome stays pending until a
 * step fails or the main script returns, and a rollback can make it pending again. The mutex
 * covers the fields that the log receiver shares with the callbacks. The free functions at the end
 * choose, lock and empty the data folder.
 */
#include "exshell/RunWatch.h"

#include <fcntl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/log/LogSinkHooks.h"
#include "platform/http/HttpClient.h"

namespace fs = std::filesystem;

namespace exshell {

namespace {

const char kLockFile[] = ".exshell-run.lock";

const char* StepName(int step) {
    switch (step) {
        case 1:
            return "configuration";
        case 2:
            return "script update";
        case 3:
            return "resource update";
        default:
            return "unknown";
    }
}

}  // namespace

// Closes only a stream that open() created itself; stdout is left open for the rest of the
// process.
RunEvents::~RunEvents() {
    if (own_ && out_)
        std::fclose(out_);
}

// A target of "-" means stdout; any other target is a path whose old content is truncated. On
// failure out_ stays null, which turns write() into a no-op, and why gets the system's message.
bool RunEvents::open(const std::string& target, std::string* why) {
    if (target == "-") {
        out_ = stdout;
        return true;
    }
    out_ = std::fopen(target.c_str(), "w");
    if (!out_) {
        *why = "cannot write the events to '" + target + "': " + std::generic_category().message(errno);
        return false;
    }
    own_ = true;
    return true;
}

void RunEvents::write(double t, const char* event, const std::vector<Field>& fields) {
    if (!out_)
        return;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    // Milliseconds are as fine as a frame needs, and keep the lines short.
    w.Key("t");
    // Rounds to whole milliseconds, so 1.23456 becomes 1235 and is written as 1.235. Anything that
    // rounds to zero, such as 0.0004, goes out as the integer 0.
    const double ms = std::round(t * 1000);
    if (ms == 0) {
        w.Int(0);
    } else {
        w.Double(ms / 1000);
    }
    w.Key("event");
    w.String(event);
    for (const Field& f : fields) {
        w.Key(f.key);
        switch (f.kind) {
            case Field::kText:
                w.String(f.text.c_str(), static_cast<rapidjson::SizeType>(f.text.size()));
                break;
            case Field::kNumber:
                // Whole numbers are written without a fraction, so a status of 200 appears as 200
                // and not 200.0. The 1e15 bound keeps the cast well inside int64_t and within the
                // range where a double holds integers exactly.
                if (f.number == std::floor(f.number) && std::fabs(f.number) < 1e15) {
                    w.Int64(static_cast<int64_t>(f.number));
                } else {
                    w.Double(f.number);
                }
                break;
            case Field::kFlag:
                w.Bool(f.flag);
                break;
        }
    }
    w.EndObject();
    std::fprintf(out_, "%s\n", buffer.GetString());
    // Flushed after each line so that a reader following the output sees events as they happen,
    // and a crash doesn't lose those already written.
    std::fflush(out_);
}

StartWatch::StartWatch(RunEvents* events, double (*gameTime)(), std::string configurationReason)
    : events_(events), gameTime_(gameTime), configurationReason_(std::move(configurationReason)) {}

// Hooks this object up to its three sources. The HTTP lambda captures the bare this pointer, so
// the object must outlive the observer.
void StartWatch::install() {
    StartObserver::Set(this);
    host::hooks::AttachLogReceiver(this);
    host::HttpClient::Get().setObserver(
        [this](const std::string& url, const host::HttpResponse& response) { onTransfer(url, response); });
}

// Forgets the log line and failed download of the step before, so that stepEnded() can't blame
// this step for an older problem.
void StartWatch::stepStarted(int step) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inStep_ = true;
        lastLine_.clear();
    }
    failedDownload_.clear();
    events_->write(gameTime_(), "step-started",
                   {RunEvents::Number("step", step), RunEvents::Text("name", StepName(step))});
}

// The skipped flag counts only when ok is true; a failed step is reported as "failed" whatever its
// value.
void StartWatch::stepEnded(int step, bool ok, bool skipped) {
    std::string lastLine;
    {
        // Copies the line out under the lock, so building and writing the event needs no lock and
        // log lines can still arrive meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        inStep_ = false;
        lastLine = lastLine_;
    }
    std::vector<RunEvents::Field> fields = {
        RunEvents::Number("step", step), RunEvents::Text("name", StepName(step)),
        RunEvents::Text("result", ok ? (skipped ? "skipped" : "ok") : "failed")};
    if (!ok) {
        // The clearest reason first: a download that failed says more than the step's last line.
        std::string reason = !failedDownload_.empty()                     ? failedDownload_
                             : step == 1 && !configurationReason_.empty() ? configurationReason_
                             : !lastLine.empty()                          ? lastLine
                                                                          : "no reason was logged";
        const std::string code = std::to_string(step);
        fields.push_back(RunEvents::Text("code", code));
        fields.push_back(RunEvents::Text("reason", reason));
        // The first failure decides the outcome. Later failed steps still get their event but
        // leave the outcome and its line alone.
        if (outcome_ == Outcome::kPending) {
            outcome_ = Outcome::kStepFailed;
            outcomeLine_ = std::string("start failed at step ") + std::to_string(step) + " (" +
                           StepName(step) + "), code " + code + ": " + reason;
        }
    }
    events_->write(gameTime_(), "step", fields);
}

void StartWatch::mainScriptStarting() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inMainScript_ = true;
        scriptError_.clear();
    }
    events_->write(gameTime_(), "main-script-started");
}

// An error caught by receive() while the script ran takes precedence over a remembered rollback.
// With neither, the outcome is kStarted and no outcome line is set.
void StartWatch::mainScriptReturned() {
    std::string error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inMainScript_ = false;
        error = scriptError_;
    }
    if (error.empty()) {
        events_->write(gameTime_(), "main-script", {RunEvents::Text("result", "ok")});
    } else {
        events_->write(gameTime_(), "main-script",
                       {RunEvents::Text("result", "error"), RunEvents::Text("error", error)});
    }
    if (outcome_ == Outcome::kPending) {
        outcome_ = !error.empty()            ? Outcome::kScriptError
                   : rollbackDigest_.empty() ? Outcome::kStarted
                                             : Outcome::kRolledBack;
        if (!error.empty()) {
            outcomeLine_ = "the main script raised an error: " + error;
        } else if (!rollbackDigest_.empty()) {
            outcomeLine_ = "rolled back: the script package " + rollbackDigest_ + " did not start (" +
                           rollbackReason_ + "); the last good one's main script ran";
        }
    }
}

void StartWatch::rolledBack(const std::string& digest, const std::string& reason) {
    events_->write(gameTime_(), "rollback",
                   {RunEvents::Text("digest", digest), RunEvents::Text("reason", reason)});
    // Only a rollback on the way to the first outcome says how that start went.
    if (outcome_ == Outcome::kPending || outcome_ == Outcome::kScriptError) {
        rollbackDigest_ = digest;
        rollbackReason_ = reason;
    }
    // A script error followed by a rollback isn't final: the outcome goes back to pending so that
    // the next mainScriptReturned() can decide it, as kRolledBack if that script runs without
    // error or kScriptError if it fails too. A failed step is not reopened.
    if (outcome_ == Outcome::kScriptError) {
        outcome_ = Outcome::kPending;
        outcomeLine_.clear();
    }
}

void StartWatch::offlineStart(const std::string& digest) {
    events_->write(gameTime_(), "offline-start", {RunEvents::Text("digest", digest)});
}

// Log lines serve two purposes. Those tagged "engine" are searched for a Lua error while the main
// script runs; those with another tag become the step's last line, each replacing the one before.
void StartWatch::receive(int priority, const char* tag, const char* text) {
    (void)priority;
    static const char kLuaError[] = "Lua error: ";
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first error is kept, since scriptError_ must still be empty. The prefix is 11
    // characters long, so "Lua error: main.lua:3: oops" is stored as "main.lua:3: oops".
    if (inMainScript_ && scriptError_.empty() && std::strcmp(tag, "engine") == 0 &&
        std::strncmp(text, kLuaError, sizeof kLuaError - 1) == 0) {
        scriptError_ = text + sizeof kLuaError - 1;
    }
    if (inStep_ && std::strcmp(tag, "engine") != 0)
        lastLine_ = text;
}

void StartWatch::onTransfer(const std::string& url, const host::HttpResponse& response) {
    std::vector<RunEvents::Field> fields = {
        RunEvents::Text("url", url), RunEvents::Text("result", response.succeeded ? "ok" : "failed"),
        RunEvents::Number("status", static_cast<double>(response.status))};
    if (response.succeeded) {
        fields.push_back(RunEvents::Number("bytes", static_cast<double>(response.body.size())));
    } else {
        std::string error =
            !response.error.empty() ? response.error : "status " + std::to_string(response.status);
        fields.push_back(RunEvents::Text("error", error));
        // Held until the next stepStarted() for stepEnded() to use as its reason. A 404 without
        // error text gives "GET <url>: status 404"; a later failure in the same step replaces it.
        failedDownload_ = "GET " + url + ": " + error;
    }
    events_->write(gameTime_(), "download", fields);
}

// Builds a folder name from the app folder's own name plus a hash of its full path, so two folders
// both called "game" under different parents don't share data. An empty XDG_DATA_HOME or HOME
// counts as unset; with neither, the result is relative to the current directory.
std::string DefaultDataDir(const std::string& appDir) {
    // Resolved, so that ".", "./" and a path through a symbolic link name the same package.
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(fs::absolute(appDir), ec);
    if (ec)
        folder = fs::absolute(appDir).lexically_normal();
    // A trailing slash leaves an empty last component, so "/a/game/" is cut to "/a/game". The root
    // has no name even then and falls back to "app".
    if (folder.filename().empty())
        folder = folder.parent_path();
    std::string name = folder.filename().string();
    if (name.empty())
        name = "app";
    // 64-bit FNV-1a of the absolute path: stable across runs and builds.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : folder.string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Sixteen hex digits, zero-padded, and the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    name += std::string("-") + hex;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/exshell/" + name;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/exshell/" + name;
    return ".exshell-data/" + name;
}

// The folder must already exist, because O_CREAT makes only the file. The lock is taken without
// waiting, so a second run fails at once with a message.
bool LockDataFolder(const std::string& dataDir, std::string* why) {
    const std::string path = dataDir + "/" + kLockFile;
    // Kept open, and so locked, until the process ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = "cannot make the lock file of the data folder '" + dataDir +
               "': " + std::generic_category().message(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because pread() and close() may overwrite errno.
        const int err = errno;
        char pid[32] = {};
        ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        if (err != EWOULDBLOCK) {
            *why = "cannot lock the data folder '" + dataDir + "': " + std::generic_category().message(err);
            return false;
        }
        // The file can be empty if the other run holds the lock but hasn't written its pid yet;
        // the message then leaves the process out.
        std::string holder =
            n > 0 ? std::string(" (process ") + std::string(pid, static_cast<size_t>(n)) + ")" : "";
        *why = "the data folder '" + dataDir + "' is in use by another run" + holder +
               "; wait for it to end or give another --data";
        return false;
    }
    const std::string self = std::to_string(::getpid());
    // Truncated before writing so that a shorter pid leaves no old digits behind: 678 written over
    // 12345 would otherwise read 67845.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, self.data(), self.size(), 0) < 0) {
        // The pid is only for the message of a second run; the lock itself holds.
    }
    return true;
}

bool EmptyDataFolder(const std::string& dataDir, const std::string& appDir, std::string* why) {
    std::error_code ec;
    const fs::path data = fs::weakly_canonical(dataDir, ec);
    const fs::path app = fs::weakly_canonical(appDir, ec);
    // A data folder that holds the app package would take the package with it.
    const std::string d = data.string() + "/", a = app.string() + "/";
    if (a.compare(0, d.size(), d) == 0) {
        *why = "--fresh would remove the app folder '" + appDir + "', which is inside the data folder";
        return false;
    }
    for (const auto& entry : fs::directory_iterator(data, ec)) {
        // The lock file stays. If it were removed, another run could create a new file of that
        // name and lock it while this run still holds the old one.
        if (entry.path().filename() == kLockFile)
            continue;
        fs::remove_all(entry.path(), ec);
        if (ec) {
            *why = "cannot empty the data folder: " + entry.path().string() + ": " + ec.message();
            return false;
        }
    }
    // Reached with an error when the folder can't be opened, for instance because it doesn't
    // exist; the loop then has no entries to visit.
    if (ec) {
        *why = "cannot empty the data folder '" + dataDir + "': " + ec.message();
        return false;
    }
    return true;
}

}  // namespace exshell
