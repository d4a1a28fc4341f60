#include "update/ExResourceDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "kiv/Log.h"
#include "kiv/TimerTarget.h"
#include "kiv/ToString.h"
#include "kiv/URLEncoder.h"
#include "platform/core/Scheduler.h"
#include "platform/core/ThreadSafety.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "update/ContentFormat.h"
#include "update/ExResource.h"
#include "update/ExUtil.h"
#include "update/FreeSpace.h"
#include "update/Freshness.h"
#include "update/Signature.h"
#include "update/UpdateSettings.h"

// What became of one body: its digests, and whether it was moved into place (with the room found
// for it).
struct ExResourceDir::Stored {
    std::string md5;
    std::string sha256;
    free_space::Room room;
    bool written = false;
};

// What parallel mode keeps: the worker of the local check and its results, and the pipeline of
// the download. Digests are written by the worker, each before `ready` counts it, and read by the
// main thread only below `ready`.
//
// The download runs without the frames: the network thread hands each whole body to the writer,
// which verifies it, moves it into place in list order and sends the next request made ready, so
// the network never waits for a frame. The main thread makes requests ready ahead and, at frames,
// logs and counts what the writer placed.
struct ExResourceDir::Parallel {
    // A body waits for its turn in a file of its own beside its target (none when the request
    // brought nothing), so the window costs disk, not memory. Its `stored` is the writer's until
    // `written` passes its index; the main thread reads it after that.
    struct Arrival {
        std::string path;
        size_t size = 0;
        std::string url;
        std::string reason;
        Stored stored;
    };

    // What the writer and the network thread share with the main thread. The
    // network thread's hooks hold it, so a response that ends after the directory went finds it
    // still there, sees the round is over and does nothing.
    struct Shared {
        host::Mutex mutex;
        std::condition_variable changed;  // a body arrived, or the writer is past one
        const int width;
        std::map<int, Arrival> arrivals GUARDED_BY(mutex);
        int written GUARDED_BY(mutex) = 0;  // the writer's next index; arrivals below it are done
        bool stopWriting GUARDED_BY(mutex) = false;
        // The writer met a body that failed: the round ends there, so nothing more is sent.
        bool halted GUARDED_BY(mutex) = false;
        int round GUARDED_BY(mutex) = 0;       // responses of an earlier round are stale
        size_t largest GUARDED_BY(mutex) = 0;  // the largest body of this directory so far
        // Requests made ready and not sent yet, for the items from `sent` on, in list order.
        std::deque<std::function<void()>> ready GUARDED_BY(mutex);
        int sent GUARDED_BY(mutex) = 0;

        explicit Shared(int width) : width(width) {}
        int window() const REQUIRES(mutex) { return Window(largest, width); }
        // Sends the requests made ready while the bodies requested and not placed yet leave room.
        void pump() REQUIRES(mutex) {
            while (!halted && !ready.empty() && sent - written < window()) {
                std::function<void()> send = std::move(ready.front());
                ready.pop_front();
                ++sent;
                send();
            }
        }
    };

    explicit Parallel(int width) : shared(std::make_shared<Shared>(width)) {}

    std::vector<std::string> paths;
    std::vector<std::string> digests;
    std::atomic<size_t> ready{0};
    std::atomic<bool> cancel{false};
    std::thread worker;

    int requested = 0;  // the next item index to make a request ready for
    const std::shared_ptr<Shared> shared;
    std::thread writer;

    // Ends the round: no more requests go out and later responses are stale. Waits for the body
    // the writer is on, if any, so nothing is left half done, then drops the bodies still waiting
    // for their turn.
    void stopWriter() {
        Shared& s = *shared;
        std::deque<std::function<void()>> unsent;
        {
            host::MutexLock lock(s.mutex);
            s.stopWriting = true;
            ++s.round;
            unsent.swap(s.ready);
        }
        s.changed.notify_all();
        if (writer.joinable())
            writer.join();
        host::MutexLock lock(s.mutex);
        s.stopWriting = false;
        s.halted = false;
        s.sent = s.written;  // nothing of the round waits any more
        for (const auto& [index, arrival] : s.arrivals) {
            if (!arrival.path.empty() && !arrival.stored.written)
                host::Files::Get().removeFile(arrival.path);
        }
        s.arrivals.clear();
    }

    void stopWorker() {
        cancel = true;
        if (worker.joinable())
            worker.join();
        cancel = false;
    }
    ~Parallel() {
        stopWorker();
        stopWriter();
    }

    static int Window(size_t largest, int width) {
        const int least = 2 * width;
        if (largest == 0)
            return least;
        const size_t fit = kWindowBytes / largest;
        return static_cast<int>(
            std::clamp<size_t>(fit, static_cast<size_t>(least), static_cast<size_t>(kWindowWidths * width)));
    }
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
    if (!parallelState_)
        return 0;
    Parallel::Shared& s = *parallelState_->shared;
    host::MutexLock lock(s.mutex);
    return s.sent - s.written;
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
        parallelState_ = std::make_unique<Parallel>(parallel_);
}

ExResourceDir::~ExResourceDir() {
    // A reset or a restart that makes the directory again must not find its flush still running
    // over the same folder.
    if (flushing_ || flushesOut_ > 0)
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
        p.stopWriter();
        p.requested = nextItem_;
        {
            host::MutexLock lock(p.shared->mutex);
            p.shared->written = nextItem_;
            p.shared->sent = nextItem_;
        }
        startWriter();
        ExUtil::Get()->withDeadline(deadline_, [this] { makeReady(BudgetNow(), kCommitBudgetSeconds); });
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

int ExResourceDir::window() const {
    if (!parallelState_)
        return 1;
    Parallel::Shared& s = *parallelState_->shared;
    host::MutexLock lock(s.mutex);
    return s.window();
}

void ExResourceDir::startWriter() {
    Parallel& p = *parallelState_;
    // Copied, so nothing the main thread does to the list meanwhile can move them.
    auto jobs = std::make_shared<const std::vector<Item>>(items_.begin() + nextItem_, items_.end());
    const int first = nextItem_;
    const std::string folder = localFolder_;
    // In list order. The first body that fails ends the round, so nothing after it is moved into
    // place and no request goes out for the round any more.
    auto write = [shared = p.shared, jobs, first, folder] {
        Parallel::Shared& s = *shared;
        host::UniqueLock lock(s.mutex);
        for (;;) {
            auto next = s.arrivals.find(s.written);
            while (!s.stopWriting && next == s.arrivals.end()) {
                s.changed.wait(lock.native());
                next = s.arrivals.find(s.written);
            }
            if (s.stopWriting || static_cast<size_t>(s.written - first) >= jobs->size())
                return;
            // The main thread erases an arrival only below `written`, and inserts leave this one
            // where it is.
            Parallel::Arrival& arrival = next->second;
            const Item& item = (*jobs)[static_cast<size_t>(s.written - first)];
            lock.unlock();
            const bool ok = Store(folder, item, arrival.path, arrival.size, &arrival.stored);
            lock.lock();
            ++s.written;
            s.halted = !ok;
            s.changed.notify_all();
            if (!ok)
                return;
            // Placed, the body no longer holds a place in the window.
            s.pump();
        }
    };
    try {
        p.writer = std::thread(write);
    } catch (const std::system_error& e) {
        // Without it the main thread stores each body as it commits it.
        Kiv::Log::Warning(KIV_TAG, "no writer thread for %s: %s", name_.c_str(), e.what());
    }
}

std::function<void()> ExResourceDir::prepareItem(int index, int round) {
    const Item& item = items_[index];
    const std::string url = itemURL(item);
    const std::string held = ExUtil::HeldBodyPath(partialPath(item));
    // On the network thread: the body is kept beside its target for the writer, so it goes into
    // place without waiting for a frame. Anything else (a failure, a resumed body) comes through
    // onArrival.
    auto arrived = [shared = parallelState_->shared, round, index, url, held](const std::string& path,
                                                                              size_t size) {
        Parallel::Shared& s = *shared;
        {
            host::MutexLock lock(s.mutex);
            if (round != s.round || s.arrivals.count(index) != 0)
                return;
        }
        // Kept past the main thread's callback, which removes the body's file; when this fails,
        // that callback tries again and says why.
        if (!host::Files::Get().rename(path, held))
            return;
        host::MutexLock lock(s.mutex);
        if (round != s.round) {
            host::Files::Get().removeFile(held);
            return;
        }
        Parallel::Arrival arrival;
        arrival.path = held;
        arrival.size = size;
        arrival.url = url;
        s.arrivals[index] = std::move(arrival);
        s.largest = std::max(s.largest, size);
        s.changed.notify_all();
        s.pump();
    };
    return ExUtil::Get()->prepareDownload(
        url, partialPath(item),
        [this, alive = lifetime_.token(), round, index](const std::string& path, size_t size) {
            if (alive.alive())
                onArrival(round, index, path, size);
        },
        DeclaredSize(item), laneName(), static_cast<size_t>(parallel_), std::move(arrived));
}

void ExResourceDir::makeReady(double start, double seconds) {
    Parallel& p = *parallelState_;
    Parallel::Shared& s = *p.shared;
    int round = 0;
    {
        host::MutexLock lock(s.mutex);
        round = s.round;
    }
    // Far enough ahead that the writer does not run out between two frames. All are made ready
    // before any is sent: the checks for a kept partial body look up names in the folder, which
    // costs several times as much while the downloads write into it.
    const int end = std::min(static_cast<int>(items_.size()), nextItem_ + kReadyAhead * parallel_);
    std::vector<std::function<void()>> made;
    while (p.requested < end && BudgetNow() - start < seconds)
        made.push_back(prepareItem(p.requested++, round));
    host::MutexLock lock(s.mutex);
    for (std::function<void()>& send : made)
        s.ready.push_back(std::move(send));
    s.pump();
}

void ExResourceDir::onArrival(int round, int index, const std::string& path, size_t size) {
    Parallel::Shared& s = *parallelState_->shared;
    {
        host::MutexLock lock(s.mutex);
        // Stale, or taken on the network thread already.
        if (round != s.round || !loading_ || index < s.written || s.arrivals.count(index) != 0)
            return;
    }
    Parallel::Arrival arrival;
    arrival.url = itemURL(items_[index]);
    size_t largest = 0;
    if (size == 0) {
        if (!ExUtil::Get()->failureLogged())
            arrival.reason = ExUtil::Get()->failureReason();
    } else {
        // Kept past the callback, which would remove the body's file.
        const std::string held = ExUtil::HeldBodyPath(partialPath(items_[index]));
        if (host::Files::Get().rename(path, held)) {
            arrival.path = held;
            arrival.size = size;
            largest = size;
        } else {
            arrival.reason = "cannot keep the body at " + held;
        }
    }
    host::MutexLock lock(s.mutex);
    s.arrivals[index] = std::move(arrival);
    s.largest = std::max(s.largest, largest);
    s.changed.notify_all();
    s.pump();
}

int ExResourceDir::awaitWriter(double waitSeconds) {
    Parallel& p = *parallelState_;
    Parallel::Shared& s = *p.shared;
    host::UniqueLock lock(s.mutex);
    if (!p.writer.joinable())
        return s.arrivals.count(nextItem_) != 0 ? 1 : -1;
    if (s.written > nextItem_)
        return 1;
    if (s.arrivals.count(nextItem_) == 0)
        return -1;
    // The writer is on this body (the one after the last committed). A replaced budget clock is
    // not real time, so then the wait has no limit; it ends with that one body's work.
    const bool replaced = static_cast<bool>(BudgetClock());
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::max(waitSeconds, 0.0)));
    while (waitSeconds > 0 && s.written <= nextItem_) {
        if (replaced) {
            s.changed.wait(lock.native());
        } else if (s.changed.wait_until(lock.native(), until) == std::cv_status::timeout) {
            break;
        }
    }
    return s.written > nextItem_ ? 1 : 0;
}

void ExResourceDir::commitFrame() {
    const double start = BudgetNow();
    if (loading_)
        ExUtil::Get()->withDeadline(deadline_, [this, start] { makeReady(start, kCommitBudgetSeconds / 2); });
    for (;;) {
        if (!commitArrived(start))
            break;
        // What is left of the budget may wait for the next body: for the writer when it has it
        // (one body's work), else for the lane's next response.
        const double left = kCommitBudgetSeconds - (BudgetNow() - start);
        if (left <= 0)
            break;
        const int writer = awaitWriter(left);
        if (writer == 0 || (writer < 0 && host::HttpClient::Get().deliverLane(laneName(), left) == 0))
            break;
    }
}

bool ExResourceDir::commitArrived(double start) {
    Parallel& p = *parallelState_;
    Parallel::Shared& s = *p.shared;
    if (!loading_) {
        p.stopWriter();
        stopCommits();
        return false;
    }
    while (nextItem_ < static_cast<int>(items_.size()) && awaitWriter(0) > 0) {
        if (BudgetNow() - start >= kCommitBudgetSeconds)
            return true;
        Parallel::Arrival taken;
        bool stored = false;
        {
            host::MutexLock lock(s.mutex);
            auto next = s.arrivals.find(nextItem_);
            taken = std::move(next->second);
            s.arrivals.erase(next);
            stored = p.writer.joinable();
        }
        if (!stored) {
            Store(localFolder_, items_[nextItem_], taken.path, taken.size, &taken.stored);
            host::MutexLock lock(s.mutex);
            s.written = nextItem_ + 1;
        }
        const bool taking = reportItem(taken.size, taken.stored, taken.url, taken.reason);
        if (!taken.path.empty() && !taken.stored.written)
            host::Files::Get().removeFile(taken.path);
        if (!taking) {
            // Later bodies are not moved into place (the writer stopped at this one); the
            // responses still on their way find a new round.
            p.stopWriter();
            stopCommits();
            return false;
        }
        ++nextItem_;
        if (!stored) {
            host::MutexLock lock(s.mutex);
            s.pump();
        }
    }
    if (nextItem_ >= static_cast<int>(items_.size())) {
        p.stopWriter();
        stopCommits();
        setLoadOK();
        return false;
    }
    return true;
}

void ExResourceDir::stopCommits() {
    host::Scheduler::Get().unschedule(commitKey(), Kiv::AlwaysRunningTarget());
}

void ExResourceDir::flushPlaced() {
    if (unflushed_.empty())
        return;
    ++flushesOut_;
    std::vector<std::string> paths;
    paths.swap(unflushed_);
    host::Files::Get().syncFilesLater(std::move(paths),
                                      [this, alive = lifetime_.token()](bool ok, const std::string& /*why*/) {
                                          if (!alive.alive())
                                              return;
                                          --flushesOut_;
                                          if (!ok)
                                              flushFailed_ = true;
                                          if (flushing_ && flushesOut_ == 0)
                                              endFlush();
                                      });
}

void ExResourceDir::endFlush() {
    flushing_ = false;
    const bool ok = !flushFailed_;
    flushFailed_ = false;
    std::function<void()> then = std::move(flushedThen_);
    flushedThen_ = nullptr;
    finishLoadOK(ok, std::move(then));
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

bool ExResourceDir::Store(const std::string& folder, const Item& item, const std::string& path, size_t size,
                          Stored* stored) {
    if (path.empty() || size == 0)
        return false;
    // Read piece by piece from the file the download wrote, so a large body is never held whole.
    ExUtil::FileDigests(path, &stored->md5, item.hasFacts ? &stored->sha256 : nullptr);
    if (stored->md5 != item.md5 || (item.hasFacts && (size != item.size || stored->sha256 != item.sha256)))
        return false;
    // A listed name may carry folders; they are created under the local folder only (names that
    // would leave it were dropped when the list was read).
    // A body that would not leave the room a game needs fails as a failed write does, before it
    // is moved into place.
    stored->room = free_space::Check(size);
    if (!stored->room.enough)
        return false;
    size_t slash = item.name.rfind('/');
    if (slash != std::string::npos)
        host::Files::Get().createDirectory(folder + item.name.substr(0, slash));
    // Verified by its digest and re-checked whenever the version changes, the file is not
    // flushed on its own: the flush of every file before the version file covers it. The body
    // was written beside its target, so moving it there is one atomic rename.
    stored->written = host::Files::Get().rename(path, folder + item.name);
    return stored->written;
}

bool ExResourceDir::takeItem(const std::string& path, size_t size, const std::string& url,
                             const std::string& reason) {
    Stored stored;
    Store(localFolder_, items_[nextItem_], path, size, &stored);
    return reportItem(size, stored, url, reason);
}

bool ExResourceDir::reportItem(size_t size, const Stored& stored, const std::string& url,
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
    if (stored.md5 != item.md5) {
        Kiv::Log::Verbose(KIV_TAG, "remote source %s md5:%s / %s diff, break", item.name.c_str(),
                          item.md5.c_str(), stored.md5.c_str());
        state_ = kFailed;
        loading_ = 0;
        return false;
    }
    if (item.hasFacts && (size != item.size || stored.sha256 != item.sha256)) {
        Kiv::Log::Verbose(KIV_TAG, "remote source %s md5:%s / %s diff, break", item.name.c_str(),
                          item.md5.c_str(), stored.md5.c_str());
        content_signature::FailureLine(itemURL(item), size != item.size
                                                          ? "size differs from the signed lists.json"
                                                          : "sha256 differs from the signed lists.json");
        state_ = kFailed;
        loading_ = 0;
        return false;
    }
    const bool written = stored.written;
    if (written)
        unflushed_.push_back(localFolder_ + item.name);
    Kiv::Log::Verbose(KIV_TAG, "load item %s/%s ok %d", name_.c_str(), item.name.c_str(), written ? 1 : 0);
    if (!stored.room.enough)
        free_space::Report(localFolder_ + item.name, stored.room);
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
    if (unflushed_.empty() && flushesOut_ == 0) {
        const bool current = files.readText(versionPath) == version;
        const bool ok = !flushFailed_;
        flushFailed_ = false;
        finishLoadOK(ok && !current, std::move(then));
        return;
    }
    // The version file vouches for the listed files, which were written without a flush of their
    // own: they and their folders reach the disk first, or no version is written and the next
    // start checks them again. The flushes run off the main thread, so the frames go on meanwhile; until the
    // last result is back the directory does nothing more.
    flushing_ = true;
    flushedThen_ = std::move(then);
    flushPlaced();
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
