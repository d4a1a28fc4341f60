// Download, digest and unzip services shared by the content update and the utility commands,
// plus three device operations that forward to the platform bridge. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace host {
class TestHooks;
class ZipReader;
struct HttpResponse;
}  // namespace host

class ExUtil {
  public:
    // Body bytes and count; count 0 (pointer possibly null) means the request brought nothing.
    // The bytes are valid only during the call.
    using URLCallback = std::function<void(const char* data, size_t size)>;

    static ExUtil* Get();

    // The most bytes of a metadata file (descriptor, its ".sig", catalogue, version and lists
    // files), which is held in memory: a longer body brings nothing.
    static constexpr unsigned long long kMetadataLimit = 1ull << 20;
    // The most bytes of a file body (the package, a resource file) whose size nothing signed
    // declares. Such bodies go to disk as they arrive; the ceiling keeps one that never ends from
    // filling it.
    static constexpr unsigned long long kFileCeiling = 1ull << 30;

    // One HTTP GET; `callback` (not empty) runs once, later, on the main thread. With
    // `requireLength` (the content update's requests) a body whose end cannot be told from a cut
    // (no length, no chunking) counts as none. A body past `maxBytes` counts as none too, and its
    // refusal is logged at once with the URL (logFetchFailure then adds nothing).
    void requestURL(const std::string& url, URLCallback callback, bool requireLength = true,
                    unsigned long long maxBytes = kMetadataLimit);
    // One HTTP GET whose 2xx body goes to a file beside `target` as it arrives and, once whole and
    // flushed, is renamed to `target`, so it is never held in memory and a reader never sees half
    // of it. A body past `maxBytes` (0: kFileCeiling) is refused as for requestURL. `callback` (not empty)
    // runs once, later, on the main thread, with kWritten, kNoBody (the request brought nothing: the reason
    // as for requestURL) or kWriteFailed (the file could not be written or moved into place).
    enum class Saved { kWritten, kNoBody, kWriteFailed };
    void requestToFile(const std::string& url, const std::string& target, std::function<void(Saved)> callback,
                       unsigned long long maxBytes = 0);
    // The whole body in a file, at `path` (size 0 and path "" when the request brought nothing).
    // The file is valid only during the call: the callback may copy it or rename it elsewhere,
    // and it is removed after.
    using FileCallback = std::function<void(const std::string& path, size_t size)>;
    // A GET that resumes, with the body written beside `partialPath` as it arrives, so a large one
    // never sits in memory whole. A body cut mid-way is kept at `partialPath` and the next download
    // of the same path asks only for the rest (Range with If-Range on the server's validator); the
    // callback gets the whole body or nothing, and the partial file is gone once a whole body
    // came. A non-empty `lane` sends it on the HTTP client's concurrent path, where the downloads
    // of one lane keep at most `laneLimit` in flight. `declaredSize` is the body's size as a signed file
    // names it (0 when none does): a longer body is cut there and brings nothing; without one, a body past
    // kFileCeiling is refused the same way. Either refusal is logged at once with the URL.
    void downloadToFile(const std::string& url, const std::string& partialPath, FileCallback callback,
                        unsigned long long declaredSize = 0, const std::string& lane = "",
                        size_t laneLimit = 0);
    // downloadToFile's request, made ready now (on the main thread) and sent when the returned
    // function is called, once, from any thread (a plain request, without a lane, from the main
    // thread only). `arrived` (may be empty; a lane's request only) runs on the network thread as
    // soon as a whole 2xx body of a request that resumed nothing is in its file, with that file's
    // path and size, before `callback`: it may move the file away, and `callback` then gets the
    // same path, no longer there. A request made ready and never sent leaves nothing on disk.
    std::function<void()> prepareDownload(const std::string& url, const std::string& partialPath,
                                          FileCallback callback, unsigned long long declaredSize,
                                          const std::string& lane, size_t laneLimit, FileCallback arrived);
    // Removes the bodies of downloads to `partialPath` that a killed process left behind beside it
    // (those of this process still on their way stay).
    void removeStaleBodies(const std::string& partialPath);
    // A name beside `partialPath` for a whole body the caller keeps past its callback (renamed
    // there); removeStaleBodies of the same path removes it.
    static std::string HeldBodyPath(const std::string& partialPath);
    // Why the response whose callback is running brought nothing ("" outside such a callback, or
    // when it brought a body).
    const std::string& failureReason() const { return currentReason_; }
    // The failure of the response whose callback is running was logged already.
    bool failureLogged() const { return currentLogged_; }
    // Logs the reason line (error priority) of the response whose callback is running; nothing
    // when it succeeded or its refusal was logged already.
    void logFetchFailure() const;
    // Runs `send`; every request it sends, and every request sent from their callbacks in turn,
    // ends at engine time `deadline` (host::Clock::now; 0 for none) and then brings nothing, with
    // the reason "update_deadline passed". One deadline covers a whole chain of requests.
    void withDeadline(double deadline, const std::function<void()>& send);
    // The deadline of an update step that starts now: "update_deadline" seconds of the update
    // settings from now, or 0 when none is set.
    static double StepDeadline();
    static void LogFetchFailure(const std::string& url, const std::string& reason);
    // 32 lower-case hex digits of the file's MD5, or "" when missing, unreadable or empty.
    std::string getFileMD5(const std::string& path);
    // The file's MD5 (as getFileMD5) and, when `sha256` is not null, its SHA-256 (64 lower-case hex
    // digits), read piece by piece so memory stays flat whatever its size. False, with both
    // cleared, when it is missing, unreadable or empty.
    static bool FileDigests(const std::string& path, std::string* md5, std::string* sha256 = nullptr);
    // The most bytes one archive may unpack to in all, and the most an entry may unpack to for
    // each byte it takes in the archive once it is past kRatioFloor bytes: an entry past either,
    // or past the size the archive declares for it, stops the unzip with a reason line.
    static constexpr unsigned long long kUnpackCeiling = 1ull << 30;
    static constexpr unsigned long long kMaxRatio = 200;
    static constexpr unsigned long long kRatioFloor = 1ull << 20;
    // The sizes the archive declares, checked before anything is unpacked: false, with `why`
    // (not null) naming the entry, when an entry's ratio passes kMaxRatio past kRatioFloor or
    // their total passes `maxUnpacked` (0: kUnpackCeiling). Leaves the reader's entry unset.
    static bool CheckDeclaredSizes(host::ZipReader* archive, unsigned long long maxUnpacked,
                                   std::string* why);
    // Unpacks the archive into dir (ending in "/"), which is emptied first. Returns false on
    // success and true on failure. A null archive is a failure that leaves dir untouched.
    bool unzip(host::ZipReader* archive, const std::string& dir);
    // The same for a staging folder, with the log lines naming `shownDir` in place of `dir`: where
    // the files will be once a staged install has moved them into place. The files are written in
    // place, without a temporary name each, since no reader sees them before that move.
    bool unzip(host::ZipReader* archive, const std::string& dir, const std::string& shownDir);

    // Device operations (forward to Vop::GetDeviceID, Vop::CopyPasteBoard, Vop::ExitGame).
    std::string getDeviceID();
    void copyString(const std::string& text);
    void exitApp();

  private:
    friend class host::TestHooks;
    ExUtil() = default;
    static void setFileCeilingForTests(unsigned long long bytes);
    // unzip; `staged` writes each file in place rather than through a temporary.
    static bool Unpack(host::ZipReader* archive, const std::string& dir, const std::string& shownDir,
                       bool staged);
    // What a request carries to its callback besides the body: its URL, the deadline it was sent
    // under, and why it brought nothing.
    struct Sent {
        std::string url;
        double deadline = 0;
    };
    void deliver(const URLCallback& callback, const Sent& sent, const char* data, size_t size,
                 const std::string& reason);
    // A download to a file: its partial file with the head's size, the kept bytes and their
    // validator when it resumed, and where the body of the request arrived.
    struct FileBody {
        std::string partial;
        std::string body;
        size_t headSize = 0;
        size_t have = 0;
        std::string validator;
    };
    void onFileBody(const host::HttpResponse& response, const Sent& sent, const FileBody& got,
                    const FileCallback& callback);
    // Runs `call` with the request's URL and deadline and, when `size` is 0, the reason as the
    // response of the callback running.
    void during(const Sent& sent, size_t size, const std::string& reason, const std::function<void()>& call);
    // The options every request takes from the call that sends it.
    Sent sending(const std::string& url) const { return {url, deadline_}; }

    std::string currentURL_;
    std::string currentReason_;
    // The reason was logged already (a body past its bound).
    bool currentLogged_ = false;
    // The deadline of the requests sent now.
    double deadline_ = 0;
    // The body files of downloads on their way.
    std::set<std::string> bodies_;
    // Per folder, the bodies an earlier process left there, found by one listing at the first
    // download into it, so a download does not list its folder again.
    std::map<std::string, std::set<std::string>> staleBodies_;
    void removeStaleBodiesListedOnce(const std::string& partialPath);
};
