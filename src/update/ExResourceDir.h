// One resource directory kept in step with the content server: version, file list, local digest
// check (one file per frame) and the sequential, verified download of the outstanding files. When
// the catalogue asks for parallel mode, the check's digests are computed on a worker thread and
// several downloads are in flight at once, still taken, written and counted in list order.
// Main thread only (the check's worker and the downloads' writer are private and joined before
// the directory goes). Owned by ExResource; network and timer continuations never outlive it, but
// for the network thread's hand-over of a body, which holds only the state it shares with the
// writer and does nothing once the download it belongs to has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv/Lifetime.h"
#include "update/ContentFormat.h"

class ExResourceDir {
  public:
    struct Item {
        std::string name;  // as listed, relative to the directory
        std::string md5;   // as listed
        int valid = 0;     // 1 once the local copy was found to match md5
        // From the directory's signed files table (bound directories only): the body's size and
        // SHA-256, which a download must match too.
        bool hasFacts = false;
        unsigned long long size = 0;
        std::string sha256;
    };

    enum State { kIdle = 0, kLoaded = 1, kFailed = 2 };

    // Builds the local folder (resource root + name + "/") and the remote base (catalogue URL +
    // name + "/"), and reads the local "version" file.
    explicit ExResourceDir(const std::string& name);
    ~ExResourceDir();
    ExResourceDir(const ExResourceDir&) = delete;
    ExResourceDir& operator=(const ExResourceDir&) = delete;

    // Version, lists and local check. `callback` runs exactly once, later, on the main thread:
    // true when the directory is current or its outstanding files are known, false on failure.
    void preload(std::function<void(bool)> callback);
    // Downloads the remaining items one by one (in parallel mode, several at once) from the next
    // item index on; the outcome shows in the state.
    void loadEach();
    // Once the listed files are flushed (on worker threads, so in a later frame when there are
    // any), writes the local version file, marks the directory complete and runs `then` (may be
    // empty). A failed flush writes no version and goes on all the same. While the flush is on its
    // way the directory is flushing() and further calls are ignored; destroying it then waits
    // for the flush.
    void setLoadOK(std::function<void()> then = {});
    // Starts loadEach unless the directory is loading or loaded. While a preload is running the
    // request is kept and carried out once that preload succeeds, so a download never works from
    // a list that has not been checked yet.
    void load();

    int64_t getCount() const {
        return static_cast<int64_t>(validCount_) + static_cast<int64_t>(items_.size());
    }
    int64_t getLoaded() const { return static_cast<int64_t>(validCount_) + nextItem_; }
    int getState() const { return state_; }

    const std::string& name() const { return name_; }
    const std::string& localFolder() const { return localFolder_; }
    const std::string& remoteBase() const { return remoteBase_; }
    bool loading() const { return loading_ != 0; }
    bool preloading() const { return preloading_; }
    bool flushing() const { return flushing_; }
    int nextItem() const { return nextItem_; }
    uint64_t validCount() const { return validCount_; }
    const std::vector<Item>& items() const { return items_; }
    int localVersion() const { return localVersion_; }
    int remoteVersion() const { return remoteVersion_; }
    // Requests kept in flight; 1 is the plain one-at-a-time update.
    int parallel() const { return parallel_; }
    // Parallel mode: bodies requested and not moved into place yet (in flight, arrived out of turn
    // or being verified). No request goes out while it is window() or more, so it never exceeds
    // kWindowWidths * parallel(). A body in place no longer counts, also before a frame commits it.
    int held() const;
    // Parallel mode: how many bodies may be held. 2 * parallel() until a body arrived; then as many
    // bodies of the largest size seen so far as kWindowBytes holds, at least 2 * parallel() and at
    // most kWindowWidths * parallel(), so small files keep the network busy while the main
    // thread sleeps between frames. The held bodies wait on disk beside their targets, so this
    // bounds the disk they take. 1 in the plain update.
    int window() const;
    static constexpr size_t kWindowBytes = 4 * 1024 * 1024;
    static constexpr int kWindowWidths = 16;
    // Parallel mode: requests are made ready on the main thread up to this many times parallel()
    // past the last committed item (at the load for up to the whole budget, then within half of
    // each frame's), so the writer sends the next one as soon as a body is placed, also between
    // frames.
    static constexpr int kReadyAhead = 8 * kWindowWidths;

    // Parallel mode: the real time one frame spends committing arrived bodies (log and count, in
    // list order, each once the writer thread verified it and moved it into place) and taking the
    // responses that arrive meanwhile. The check comes
    // before each body, so a frame overruns it by at most one body's commit; a frame always
    // commits at least one body when one is there. A few ms keep a 60 fps game smooth while a
    // fast network is not held back to one window of bodies per frame.
    static constexpr double kCommitBudgetSeconds = 0.006;
    // The monotonic real clock (seconds) the budget is measured with. Tests replace it; an empty
    // function puts the steady clock back. Under a replaced clock a frame waits for the body the
    // writer is on without a real-time limit. Main thread only.
    static void SetBudgetClock(std::function<double()> clock);

    // A "lists" body (content_format::ReadLists): false when its first token's number is not `version`.
    // Otherwise appends the name/md5 pairs up to the first incomplete pair, skipping names that would leave
    // the folder.
    static bool ParseLists(const char* data, size_t size, int version, std::vector<Item>* items);

  private:
    void onVersion(const char* data, size_t size);
    // Goes on from the remote version (remoteVersion_): current, or the lists.
    void compareVersion();
    // A bound directory: the lists body was verified; checks it against the catalogue, then
    // fetches and checks the files table before the lists are taken.
    void onBoundLists(const std::string& lists);
    void onFilesTable(const std::string& lists, const std::string& table, const std::string& key);
    // Refuses the lists step for `why`, naming `url`.
    void refuseLists(const std::string& url, const std::string& why);
    void onLists(const char* data, size_t size, const content_format::FilesTable* table = nullptr);
    void failListsStep();
    void checkOne();
    void checkReady();
    void finishCheck();
    void onItem(const std::string& path, size_t size);
    // Takes the next item's body from the file at `path` (size 0: the request brought nothing, for
    // `reason`): verifies it, moves it into place and logs it. True when the chain goes on.
    bool takeItem(const std::string& path, size_t size, const std::string& url, const std::string& reason);
    struct Stored;
    // Verifies the body of `item` in the file at `path` ("" when the request brought nothing) by
    // its digests and, when they match and it fits, moves it into place under `folder`; any
    // thread. True when it is in place.
    static bool Store(const std::string& folder, const Item& item, const std::string& path, size_t size,
                      Stored* stored);
    // The log lines and counts of the next item, whose body of `size` bytes became `stored`.
    // True when the chain goes on.
    bool reportItem(size_t size, const Stored& stored, const std::string& url, const std::string& reason);
    // Parallel mode: starts the writer of this round's bodies at the next item.
    void startWriter();
    // Parallel mode: 1 when the next item's body is stored and may be committed, -1 when it has
    // not arrived, 0 when the writer is still on it (after waiting up to `waitSeconds` of real
    // time for it; without limit under a replaced budget clock).
    int awaitWriter(double waitSeconds);
    void startCheckWorker();
    // Parallel mode: the request of item `index` for round `round`, ready to be sent.
    std::function<void()> prepareItem(int index, int round);
    // Parallel mode: makes requests ready for the next items, up to kReadyAhead * parallel() past
    // the last committed, while `seconds` since `start` (budget clock) last, and sends those the
    // window lets out.
    void makeReady(double start, double seconds);
    void onArrival(int round, int index, const std::string& path, size_t size);
    // The per-frame step of a parallel download: commits for the budget, refilling the window.
    void commitFrame();
    // Commits the arrived bodies in list order while the budget since `start` lasts. False once
    // the download ended (failed or complete).
    bool commitArrived(double start);
    void stopCommits();
    // Hands the files counted so far to a flush on worker threads (once the last is in place).
    void flushPlaced();
    // The last flush setLoadOK waited for is back: finishLoadOK with their joint result.
    void endFlush();
    std::string laneName() const { return "resource directory " + name_; }
    std::string commitKey() const { return name_ + "commit"; }
    std::string itemURL(const Item& item) const;
    std::string partialPath(const Item& item) const;
    void removePartials() const;
    void finishPreload(bool ok, bool markLoaded);
    // setLoadOK's end on the main thread: writes the version when asked, then runs `then`.
    void finishLoadOK(bool writeVersion, std::function<void()> then);
    std::string checkKey() const { return name_ + "check"; }

    char loading_ = 0;
    int nextItem_ = 0;
    std::string name_;
    std::string localFolder_;
    std::string remoteBase_;
    std::vector<Item> items_;
    uint64_t validCount_ = 0;
    // The listed files this process wrote or found in place, which setLoadOK flushes before the
    // version file vouches for them.
    std::vector<std::string> unflushed_;
    // setLoadOK waits for the flushes on their way; `flushedThen_` is its continuation.
    bool flushing_ = false;
    std::function<void()> flushedThen_;
    // Flushes started and not back yet, and whether one failed since the last version written.
    int flushesOut_ = 0;
    bool flushFailed_ = false;
    int localVersion_ = 0;
    int remoteVersion_ = 0;
    int state_ = kIdle;
    int parallel_ = 1;
    // Where the requests of the running check or download end ("update_deadline"); 0 for none.
    double deadline_ = 0;
    // Signed with "dirs": the version and the digests come from the catalogue's binding, not from
    // the unsigned "version" file. `unbound_`: the catalogue binds others but not this one.
    bool bound_ = false;
    bool unbound_ = false;
    content_format::DirectoryBinding binding_;
    struct Parallel;
    std::unique_ptr<Parallel> parallelState_;

    std::function<void(bool)> preloadCallback_;
    bool preloading_ = false;
    bool loadWanted_ = false;
    // Continuations hold a token of it, so a response arriving after the directory is gone does
    // nothing.
    Kiv::Lifetime lifetime_;
};
