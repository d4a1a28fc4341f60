// Download, digest and unzip services shared by the content update and the utility commands,
// plus three device operations that forward to the platform bridge. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>

namespace host {
class ZipReader;
struct HttpResponse;
}  // namespace host

class ExUtil {
  public:
    // Body bytes and count; count 0 (pointer possibly null) means the request brought nothing.
    // The bytes are valid only during the call.
    using URLCallback = std::function<void(const char* data, size_t size)>;

    static ExUtil* Get();

    // One HTTP GET; `callback` (not empty) runs once, later, on the main thread. With
    // `requireLength` (the content update's requests) a body whose end cannot be told from a cut
    // (no length, no chunking) counts as none.
    void requestURL(const std::string& url, URLCallback callback, bool requireLength = true);
    // A GET that resumes: a body cut mid-way is kept at `partialPath` and the next download of
    // the same path asks only for the rest (Range with If-Range on the server's validator). The
    // callback gets the whole body or nothing; the partial file is gone once a whole body came.
    // A non-empty `lane` sends it on the HTTP client's concurrent path, where the downloads of
    // one lane keep at most `laneLimit` in flight.
    void download(const std::string& url, const std::string& partialPath, URLCallback callback,
                  const std::string& lane = "", size_t laneLimit = 0);
    // The whole body in a file, at `path` (size 0 and path "" when the request brought nothing).
    // The file is valid only during the call: the callback may copy it, and it is removed after.
    using FileCallback = std::function<void(const std::string& path, size_t size)>;
    // download on the serial path with the body written to `partialPath` as it arrives, so a large
    // one never sits in memory whole: the same requests, resumption and partial file, and the
    // callback gets the body in that file.
    void downloadToFile(const std::string& url, const std::string& partialPath, FileCallback callback);
    // Removes the bodies of downloads to `partialPath` that a killed process left behind beside it
    // (those of this process still on their way stay).
    void removeStaleBodies(const std::string& partialPath);
    // Why the response whose callback is running brought nothing ("" outside such a callback, or
    // when it brought a body).
    const std::string& failureReason() const { return currentReason_; }
    // Logs the reason line (error priority) of the response whose callback is running; nothing
    // when it succeeded.
    void logFetchFailure() const;
    static void LogFetchFailure(const std::string& url, const std::string& reason);
    // 32 lower-case hex digits of the file's MD5, or "" when missing, unreadable or empty.
    std::string getFileMD5(const std::string& path);
    // The file's MD5 (as getFileMD5) and, when `sha256` is not null, its SHA-256 (64 lower-case hex
    // digits), read piece by piece so memory stays flat whatever its size. False, with both
    // cleared, when it is missing, unreadable or empty.
    static bool FileDigests(const std::string& path, std::string* md5, std::string* sha256 = nullptr);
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
    ExUtil() = default;
    // unzip; `staged` writes each file in place rather than through a temporary.
    static bool Unpack(host::ZipReader* archive, const std::string& dir, const std::string& shownDir,
                       bool staged);
    void deliver(const URLCallback& callback, const std::string& url, const char* data, size_t size,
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
    void onFileBody(const host::HttpResponse& response, const std::string& url, const FileBody& got,
                    const FileCallback& callback);
    // Runs `call` with the URL and, when `size` is 0, the reason as the response of the callback
    // running.
    void during(const std::string& url, size_t size, const std::string& reason,
                const std::function<void()>& call);

    std::string currentURL_;
    std::string currentReason_;
    // The body files of downloads on their way.
    std::set<std::string> bodies_;
};
