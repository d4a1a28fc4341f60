#include "update/ExResourceDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "kiv/Log.h"
#include "kiv/TimerTarget.h"
#include "kiv/ToString.h"
#include "kiv/URLEncoder.h"
#include "platform/core/Scheduler.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "update/ContentFormat.h"
#include "update/ExResource.h"
#include "update/ExUtil.h"
#include "update/FreeSpace.h"
#include "update/Freshness.h"
#include "update/Signature.h"
#include "update/UpdateSettings.h"

// What parallel mode keeps: the worker of the local check and its results, and the downloads of
// the current window. Digests are written by the worker, each before `ready` counts it, and read
// by the main thread only below `ready`.
struct ExResourceDir::Parallel {
    // A body waits for its turn in a file of its own beside its target (none when the request
    // brought nothing), so the window costs disk, not memory.
    struct Arrival {
        std::string path;
        size_t size = 0;
        std::string url;
        std::string reason;
    };

    std::vector<std::string> paths;
    std::vector<std::string> digests;
    std::atomic<size_t> ready{0};
    std::atomic<bool> cancel{false};
    std::thread worker;

    int requested = 0;  // the next item index to request
    int round = 0;      // responses of an earlier round are stale
    std::map<int, Arrival> arrivals;

    // Drops the bodies waiting for their turn.
    void clearArrivals() {
        for (const auto& [index, arrival] : arrivals) {
            if (!arrival.path.empty())
                host::Files::Get().removeFile(arrival.path);
        }
        arrivals.clear();
    }

    void stopWorker() {
        cancel = true;
        if (worker.joinable())
            worker.join();
        cancel = false;
    }
    ~Parallel() { stopWorker(); }
};

namespace {

// The size a download may reach: the signed files table's, else 0 for the general ceiling.
unsigned long long DeclaredSize(const ExResourceDir::Item& item) {
    return item.hasFacts ? item.size : 0;
}

std::function<double()>& BudgetClock() {
    static std::function<double()> clock;
    return clock;
}

double BudgetNow() {
    if (const std::function<double()>& clock = BudgetClock())
        return clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void ExResourceDir::SetBudgetClock(std::function<double()> clock) {
    BudgetClock() = std::move(clock);
}

int ExResourceDir::held() const {
    return parallelState_ ? parallelState_->requested - nextItem_ : 0;
}

bool ExResourceDir::ParseLists(const char* data, size_t size, int version, std::vector<Item>* items) {
    content_format::Lists lists;
    content_format::ReadLists(data, size, &lists);
    if (lists.version != version)
        return false;
    for (content_format::ListsEntry& entry : lists.entries) {
        if (!content_format::IsInsideName(entry.name))
            continue;
        Item item;
        item.name = std::move(entry.name);
        item.md5 = std::move(entry.md5);
        items->push_back(std::move(item));
    }
    return true;
}

ExResourceDir::ExResourceDir(const std::string& name)
    : name_(name),
      localFolder_(update::CurrentSettings().resRoot + name + "/"),
      remoteBase_(ExResource::Get()->resourceURL() + name + "/") {
    std::string version = host::Files::Get().readText(localFolder_ + content_format::kVersionFile);
    localVersion_ = content_format::LeadingInt(version.data(), version.size());
    parallel_ = ExResource::Get()->parallel();
    if (ExResource::Get()->bound()) {
        const content_format::DirectoryBinding* b = ExResource::Get()->binding(name);
        bound_ = b != nullptr;
        unbound_ = b == nullptr;
        if (b)
            binding_ = *b;
    }
    if (parallel_ > 1)
        parallelState_ = std::make_unique<Parallel>();
}

ExResourceDir::~ExResourceDir() {
    // A reset or a restart that makes the directory again must not find its flush still running
    // over the same folder.
    if (flushing_)
        host::Files::Get().waitForSyncs();
    for (const std::string& key : {checkKey(), commitKey()}) {
        if (host::Scheduler::Get().isScheduled(key, Kiv::AlwaysRunningTarget()))
            host::Scheduler::Get().unschedule(key, Kiv::AlwaysRunningTarget());
    }
}

void ExResourceDir::preload(std::function<void(bool)> callback) {
    preloadCallback_ = std::move(callback);
    preloading_ = true;
    host::Files::Get().createDirectory(localFolder_);
    // A start killed in the middle of a write left its temporary file in the folder.
    host::Files::Get().removeStaleTemporaries(localFolder_, true);
    // The version, the lists and its signature share one deadline when one is set.
    deadline_ = ExUtil::StepDeadline();
    if (bound_ || unbound_) {
        // The signed catalogue says the version; the served "version" file is not asked for.
        host::Scheduler::Get().performOnMainThread([this, alive = lifetime_.token()] {
            if (!alive.alive())
                return;
            if (unbound_) {
                Kiv::Log::Verbose(KIV_TAG, "cannot load version file:%s", name_.c_str());
                content_signature::FailureLine(remoteBase_, "the signed catalogue binds no version for it");
                finishPreload(false, false);
                return;
            }
            remoteVersion_ = binding_.version;
            compareVersion();
        });
        return;
    }
    ExUtil::Get()->withDeadline(deadline_, [&] {
        ExUtil::Get()->requestURL(remoteBase_ + content_format::kVersionFile,
                                  [this, alive = lifetime_.token()](const char* data, size_t size) {
                                      if (alive.alive())
                                          onVersion(data, size);
                                  });
    });
}

void ExResourceDir::onVersion(const char* data, size_t size) {
    if (size == 0) {
        Kiv::Log::Verbose(KIV_TAG, "cannot load version file:%s", name_.c_str());
        ExUtil::Get()->logFetchFailure();
        finishPreload(false, false);
        return;
    }
    remoteVersion_ = content_format::LeadingInt(data, size);
    compareVersion();
}

void ExResourceDir::compareVersion() {
    if (remoteVersion_ == 0) {
        Kiv::Log::Verbose(KIV_TAG, "invalid version for res update %s", name_.c_str());
        finishPreload(false, false);
        return;
    }
    if (remoteVersion_ == localVersion_) {
        Kiv::Log::Verbose(KIV_TAG, "%s res is already ok", name_.c_str());
        finishPreload(true, true);
        return;
    }
    const std::string url = remoteBase_ + content_format::kListsFile;
    ExUtil::Get()->requestURL(url, [this, url, alive = lifetime_.token()](const char* data, size_t size) {
        if (!alive.alive())
            return;
        if (update::CurrentSettings().contentKey.empty() || size == 0)
            return onLists(data, size);
        content_signature::FetchAndVerify(
            url, std::string(data, size),
            [this, url, alive](content_signature::Check check, const std::string& body) {
                if (!alive.alive())
                    return;
                if (check == content_signature::Check::kOk && bound_)
                    return onBoundLists(body);
                if (check == content_signature::Check::kOk)
                    return onLists(body.data(), body.size());
                // Refused as a list that brought nothing, then why.
                Kiv::Log::Verbose(KIV_TAG, "cannot load lists file:%s", name_.c_str());
                content_signature::FailureLine(url, content_signature::Describe(check));
                failListsStep();
            });
    });
}

void ExResourceDir::refuseLists(const std::string& url, const std::string& why) {
    // Refused as a list that brought nothing, then why.
    Kiv::Log::Verbose(KIV_TAG, "cannot load lists file:%s", name_.c_str());
    content_signature::FailureLine(url, why.c_str());
    items_.clear();
    failListsStep();
}

void ExResourceDir::onBoundLists(const std::string& lists) {
    const std::string url = remoteBase_ + content_format::kListsFile;
    if (content_signature::Sha256Hex(lists.data(), lists.size()) != binding_.listsSha256)
        return refuseLists(url,
                           "sha256 differs from the signed catalogue's: not this directory of this release");
    const std::string tableURL = remoteBase_ + content_format::kFilesFile;
    ExUtil::Get()->requestURL(
        tableURL, [this, lists, tableURL, alive = lifetime_.token()](const char* data, size_t size) {
            if (!alive.alive())
                return;
            if (size == 0) {
                Kiv::Log::Verbose(KIV_TAG, "cannot load lists file:%s", name_.c_str());
                ExUtil::Get()->logFetchFailure();
                failListsStep();
                return;
            }
            content_signature::FetchAndVerifyKey(
                tableURL, std::string(data, size),
                [this, lists, tableURL, alive](content_signature::Check check, const std::string& body,
                                               const std::string& key) {
                    if (!alive.alive())
                        return;
                    if (check != content_signature::Check::kOk)
                        return refuseLists(tableURL, content_signature::Describe(check));
                    onFilesTable(lists, body, key);
                });
        });
}

void ExResourceDir::onFilesTable(const std::string& lists, const std::string& body, const std::string& key) {
    const std::string url = remoteBase_ + content_format::kFilesFile;
    if (content_signature::Sha256Hex(body.data(), body.size()) != binding_.filesSha256)
        return refuseLists(url,
                           "sha256 differs from the signed catalogue's: not this directory of this release");
    content_format::FilesTable table;
    std::string why;
    if (!content_format::ReadFilesTable(body.data(), body.size(), &table, &why))
        return refuseLists(url, why);
    if (table.dir != name_)
        return refuseLists(url, "names the directory \"" + table.dir + "\", not \"" + name_ + "\"");
    if (!content_freshness::Accept(url, key, body, table.fresh, &why))
        return refuseLists(url, why);
    onLists(lists.data(), lists.size(), &table);
}

void ExResourceDir::onLists(const char* data, size_t size, const content_format::FilesTable* table) {
    if (size == 0) {
        Kiv::Log::Verbose(KIV_TAG, "cannot load lists file:%s", name_.c_str());
        ExUtil::Get()->logFetchFailure();
        failListsStep();
        return;
    }
    if (!ParseLists(data, size, remoteVersion_, &items_)) {
        Kiv::Log::Verbose(KIV_TAG, "lists file:%s version error", name_.c_str());
        failListsStep();
        return;
    }
    if (table) {
        std::map<std::string, const content_format::FileFacts*> facts;
        for (const content_format::FileFacts& f : table->files)
            facts[f.name] = &f;
        for (Item& item : items_) {
            auto found = facts.find(item.name);
            if (found == facts.end())
                return refuseLists(remoteBase_ + content_format::kFilesFile,
                                   "names no size and sha256 for \"" + item.name + "\"");
            item.hasFacts = true;
            item.size = found->second->size;
            item.sha256 = found->second->sha256;
        }
    }
    if (items_.empty()) {
        Kiv::Log::Verbose(KIV_TAG, "no file update for res %s, reset version %d", name_.c_str(),
                          localVersion_);
        setLoadOK([this] { finishPreload(true, false); });
        return;
    }
    if (parallelState_)
        startCheckWorker();
    host::Scheduler::Get().schedule(
        [this, alive = lifetime_.token()](float) {
            if (!alive.alive())
                return;
            if (parallelState_) {
                checkReady();
            } else {
                checkOne();
            }
        },
        Kiv::AlwaysRunningTarget(), 0, host::Scheduler::kRepeatForever, 0, false, checkKey());
}

void ExResourceDir::failListsStep() {
    // Without a list nothing of that version will be fetched; a load before the next good check
    // must not write its number into the version file, or the next start would take the old files
    // for current.
    remoteVersion_ = 0;
    finishPreload(false, false);
}

void ExResourceDir::checkOne() {
    if (nextItem_ < static_cast<int>(items_.size())) {
        Item& item = items_[nextItem_];
        std::string digest = ExUtil::Get()->getFileMD5(localFolder_ + item.name);
        if (!digest.empty() && digest == item.md5) {
            Kiv::Log::Verbose(KIV_TAG, "file %s md5 is ok", item.name.c_str());
            item.valid = 1;
        }
        ++nextItem_;
        return;
    }
    finishCheck();
}

void ExResourceDir::startCheckWorker() {
    Parallel& p = *parallelState_;
    p.stopWorker();
    p.paths.clear();
    for (const Item& item : items_)
        p.paths.push_back(localFolder_ + item.name);
    p.digests.assign(p.paths.size(), std::string());
    p.ready = 0;
    p.worker = std::thread([&p] {
        for (size_t i = 0; i < p.paths.size() && !p.cancel.load(); ++i) {
            // Piece by piece: a file in the folder may be as large as a download may be.
            ExUtil::FileDigests(p.paths[i], &p.digests[i]);
            p.ready.store(i + 1, std::memory_order_release);
        }
    });
}

void ExResourceDir::checkReady() {
    Parallel& p = *parallelState_;
    const size_t ready = p.ready.load(std::memory_order_acquire);
    while (nextItem_ < static_cast<int>(ready)) {
        Item& item = items_[nextItem_];
        const std::string& digest = p.digests[nextItem_];
        if (!digest.empty() && digest == item.md5) {
            Kiv::Log::Verbose(KIV_TAG, "file %s md5 is ok", item.name.c_str());
            item.valid = 1;
        }
        ++nextItem_;
    }
    if (nextItem_ < static_cast<int>(items_.size()))
        return;
    p.stopWorker();
    finishCheck();
}

void ExResourceDir::finishCheck() {
    host::Scheduler::Get().unschedule(checkKey(), Kiv::AlwaysRunningTarget());
    validCount_ = 0;
    std::vector<Item> kept;
    for (Item& item : items_) {
        if (item.valid) {
            ++validCount_;
            // Found in place, perhaps written by a start that ended before its flush.
            unflushed_.push_back(localFolder_ + item.name);
        } else {
            kept.push_back(std::move(item));
        }
    }
    items_ = std::move(kept);
    nextItem_ = 0;
    Kiv::Log::Verbose(KIV_TAG, "source %s preload ok count %d %d", name_.c_str(),
                      static_cast<int>(items_.size()), static_cast<int>(validCount_));
    // The chain goes on once the files found in place are flushed and vouched for.
    if (items_.empty()) {
        setLoadOK([this] { finishPreload(true, false); });
        return;
    }
    finishPreload(true, false);
}

void ExResourceDir::finishPreload(bool ok, bool markLoaded) {
    preloading_ = false;
    std::function<void(bool)> callback = std::move(preloadCallback_);
    preloadCallback_ = nullptr;
    if (callback)
        callback(ok);
    if (markLoaded)
        state_ = kLoaded;
    if (ok && loadWanted_) {
        loadWanted_ = false;
        load();
    }
}

void ExResourceDir::load() {
    if (preloading_) {
        loadWanted_ = true;
        return;
    }
    if (loading_ || state_ == kLoaded)
        return;
    if (state_ == kFailed)
        state_ = kIdle;
    loading_ = 1;
    // Every file of the download shares one deadline when one is set.
    deadline_ = ExUtil::StepDeadline();
    ExUtil::Get()->withDeadline(deadline_, [this] { loadEach(); });
}

void ExResourceDir::loadEach() {
    if (nextItem_ >= static_cast<int>(items_.size())) {
        setLoadOK();
        return;
    }
    if (parallelState_) {
        Parallel& p = *parallelState_;
        ++p.round;
        p.clearArrivals();
        p.requested = nextItem_;
        sendWindow();
        host::Scheduler::Get().schedule(
            [this, alive = lifetime_.token()](float) {
                if (alive.alive())
                    commitFrame();
            },
            Kiv::AlwaysRunningTarget(), 0, host::Scheduler::kRepeatForever, 0, false, commitKey());
        return;
    }
    const Item& item = items_[nextItem_];
    // A bound directory's files table gives each body's size: one that runs longer is cut there.
    ExUtil::Get()->downloadToFile(
        itemURL(item), partialPath(item),
        [this, alive = lifetime_.token()](const std::string& path, size_t size) {
            if (alive.alive())
                onItem(path, size);
        },
        DeclaredSize(item));
}

std::string ExResourceDir::itemURL(const Item& item) const {
    return remoteBase_ + Kiv::URLEncoder::Encode<false>(item.name.data(), item.name.size());
}

std::string ExResourceDir::partialPath(const Item& item) const {
    return localFolder_ + item.name + content_format::kPartialSuffix;
}

void ExResourceDir::sendWindow() {
    Parallel& p = *parallelState_;
    // The lane keeps `parallel_` requests in flight and starts the next as soon as one ends; the
    // window holds as many again queued behind them, so a slot never waits for a frame. At most
    // twice `parallel_` bodies are in flight or waiting for their turn: memory stays bounded by
    // the window, not the list.
    const int end = std::min(static_cast<int>(items_.size()), nextItem_ + 2 * parallel_);
    while (p.requested < end) {
        const int index = p.requested++;
        const Item& item = items_[index];
        ExUtil::Get()->downloadToFile(
            itemURL(item), partialPath(item),
            [this, alive = lifetime_.token(), round = p.round, index](const std::string& path, size_t size) {
                if (alive.alive())
                    onArrival(round, index, path, size);
            },
            DeclaredSize(item), laneName(), static_cast<size_t>(parallel_));
    }
}

void ExResourceDir::onArrival(int round, int index, const std::string& path, size_t size) {
    Parallel& p = *parallelState_;
    if (round != p.round || !loading_ || index < nextItem_)
        return;
    Parallel::Arrival& arrival = p.arrivals[index];
    arrival.url = itemURL(items_[index]);
    if (size == 0) {
        if (!ExUtil::Get()->failureLogged())
            arrival.reason = ExUtil::Get()->failureReason();
        return;
    }
    // Kept past the callback, which would remove the body's file.
    const std::string held = ExUtil::HeldBodyPath(partialPath(items_[index]));
    if (host::Files::Get().rename(path, held)) {
        arrival.path = held;
        arrival.size = size;
    } else {
        arrival.reason = "cannot keep the body at " + held;
    }
}

void ExResourceDir::commitFrame() {
    const double start = BudgetNow();
    for (;;) {
        if (!commitArrived(start))
            return;
        ExUtil::Get()->withDeadline(deadline_, [this] { sendWindow(); });
        // What is left of the budget may wait for the lane's next response: on a fast network
        // the window refills many times within one frame.
        const double left = kCommitBudgetSeconds - (BudgetNow() - start);
        if (left <= 0 || host::HttpClient::Get().deliverLane(laneName(), left) == 0)
            return;
    }
}

bool ExResourceDir::commitArrived(double start) {
    Parallel& p = *parallelState_;
    if (!loading_) {
        stopCommits();
        return false;
    }
    for (auto next = p.arrivals.find(nextItem_); next != p.arrivals.end();
         next = p.arrivals.find(nextItem_)) {
        if (BudgetNow() - start >= kCommitBudgetSeconds)
            return true;
        Parallel::Arrival taken = std::move(next->second);
        p.arrivals.erase(next);
        const bool taking = takeItem(taken.path, taken.size, taken.url, taken.reason);
        if (!taken.path.empty())
            host::Files::Get().removeFile(taken.path);
        if (!taking) {
            // Later bodies are not written; the responses still on their way find a new round.
            ++p.round;
            p.clearArrivals();
            stopCommits();
            return false;
        }
        ++nextItem_;
    }
    if (nextItem_ >= static_cast<int>(items_.size())) {
        stopCommits();
        setLoadOK();
        return false;
    }
    return true;
}

void ExResourceDir::stopCommits() {
    host::Scheduler::Get().unschedule(commitKey(), Kiv::AlwaysRunningTarget());
}

void ExResourceDir::onItem(const std::string& path, size_t size) {
    // Only a second, overlapping loadEach could bring a response past the end.
    if (nextItem_ >= static_cast<int>(items_.size()))
        return;
    const std::string reason = ExUtil::Get()->failureLogged() ? "" : ExUtil::Get()->failureReason();
    if (!takeItem(path, size, itemURL(items_[nextItem_]), reason))
        return;
    ++nextItem_;
    loadEach();
}

bool ExResourceDir::takeItem(const std::string& path, size_t size, const std::string& url,
                             const std::string& reason) {
    const Item& item = items_[nextItem_];
    if (size == 0) {
        Kiv::Log::Verbose(KIV_TAG, "load item %s/%s failed, break", name_.c_str(), item.name.c_str());
        if (!reason.empty())
            ExUtil::LogFetchFailure(url, reason);
        state_ = kFailed;
        loading_ = 0;
        return false;
    }
    // Read piece by piece from the file the download wrote, so a large body is never held whole.
    std::string digest, sha256;
    ExUtil::FileDigests(path, &digest, item.hasFacts ? &sha256 : nullptr);
    if (digest != item.md5) {
        Kiv::Log::Verbose(KIV_TAG, "remote source %s md5:%s / %s diff, break", item.name.c_str(),
                          item.md5.c_str(), digest.c_str());
        state_ = kFailed;
        loading_ = 0;
        return false;
    }
    if (item.hasFacts && (size != item.size || sha256 != item.sha256)) {
        Kiv::Log::Verbose(KIV_TAG, "remote source %s md5:%s / %s diff, break", item.name.c_str(),
                          item.md5.c_str(), digest.c_str());
        content_signature::FailureLine(itemURL(item), size != item.size
                                                          ? "size differs from the signed lists.json"
                                                          : "sha256 differs from the signed lists.json");
        state_ = kFailed;
        loading_ = 0;
        return false;
    }
    // A listed name may carry folders; they are created under the local folder only (names that
    // would leave it were dropped when the list was read).
    // A body that would not leave the room a game needs fails as a failed write does, before it
    // is moved into place.
    const free_space::Room room = free_space::Check(size);
    bool written = false;
    if (room.enough) {
        size_t slash = item.name.rfind('/');
        if (slash != std::string::npos)
            host::Files::Get().createDirectory(localFolder_ + item.name.substr(0, slash));
        // Verified by its digest and re-checked whenever the version changes, the file is not
        // flushed on its own: the flush of every file before the version file covers it. The body
        // was written beside its target, so moving it there is one atomic rename.
        written = host::Files::Get().rename(path, localFolder_ + item.name);
        if (written)
            unflushed_.push_back(localFolder_ + item.name);
    }
    Kiv::Log::Verbose(KIV_TAG, "load item %s/%s ok %d", name_.c_str(), item.name.c_str(), written ? 1 : 0);
    if (!room.enough)
        free_space::Report(localFolder_ + item.name, room);
    if (!written) {
        // Going on would end with a version file that claims a file which is not there.
        state_ = kFailed;
        loading_ = 0;
        return false;
    }
    return true;
}

void ExResourceDir::removePartials() const {
    // Every listed file is whole now, so any partial body left (also of files no longer listed)
    // is of no further use.
    std::error_code ec;
    const std::string suffix = content_format::kPartialSuffix;
    std::vector<std::string> found;
    for (auto it = std::filesystem::recursive_directory_iterator(localFolder_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Partial files, and the bodies beside them that a killed start left behind.
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        if (name.size() > suffix.size() && name.find(suffix) != std::string::npos &&
            it->is_regular_file(typeError))
            found.push_back(it->path().string());
    }
    for (const std::string& path : found)
        host::Files::Get().removeFile(path);
}

void ExResourceDir::setLoadOK(std::function<void()> then) {
    // A second call while the flush is on its way would vouch for the same files again; the
    // flush in flight writes the version.
    if (flushing_)
        return;
    nextItem_ = static_cast<int>(items_.size());
    removePartials();
    host::Files& files = host::Files::Get();
    // A version file that already says so (a load right after a preload that found it current) is
    // left alone: rewriting the same bytes would cost a flush for nothing.
    const std::string versionPath = localFolder_ + content_format::kVersionFile;
    const std::string version = Kiv::ToString<int>(remoteVersion_);
    const bool current = unflushed_.empty() && files.readText(versionPath) == version;
    if (current || unflushed_.empty()) {
        finishLoadOK(!current, std::move(then));
        return;
    }
    // The version file vouches for the listed files, which were written without a flush of their
    // own: they and their folders reach the disk first, all at once, or no version is written and
    // the next start checks them again. The flush runs off the main thread, so the frames go on
    // meanwhile; until its result is back the directory does nothing more.
    flushing_ = true;
    std::vector<std::string> paths;
    paths.swap(unflushed_);
    files.syncFilesLater(std::move(paths), [this, alive = lifetime_.token(), then = std::move(then)](
                                               bool ok, const std::string& /*why*/) mutable {
        if (!alive.alive())
            return;
        flushing_ = false;
        finishLoadOK(ok, std::move(then));
    });
}

void ExResourceDir::finishLoadOK(bool writeVersion, std::function<void()> then) {
    host::Files& files = host::Files::Get();
    const std::string versionPath = localFolder_ + content_format::kVersionFile;
    // Its own rename must outlast a power loss too.
    if (writeVersion && files.writeText(versionPath, Kiv::ToString<int>(remoteVersion_)))
        files.syncDirectory(localFolder_);
    unflushed_.clear();
    state_ = kLoaded;
    localVersion_ = remoteVersion_;
    if (then)
        then();
}
