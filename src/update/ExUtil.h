// Download, digest and unzip services shared by the content update and the utility commands,
// plus three device operations that forward to the platform bridge. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace host {
class ZipReader;
}

class ExUtil {
  public:
    // Body bytes and count; count 0 (pointer possibly null) means the request brought nothing.
    // The bytes are valid only during the call.
    using URLCallback = std::function<void(const char* data, size_t size)>;

    static ExUtil* Get();

    // One HTTP GET; `callback` (not empty) runs once, later, on the main thread.
    void requestURL(const std::string& url, URLCallback callback);
    // 32 lower-case hex digits of the file's MD5, or "" when missing, unreadable or empty.
    std::string getFileMD5(const std::string& path);
    // Unpacks the archive into dir (ending in "/"), which is emptied first. Returns false on
    // success and true on failure. A null archive is a failure that leaves dir untouched.
    bool unzip(host::ZipReader* archive, const std::string& dir);
    // The same, with the log lines naming `shownDir` in place of `dir`: where the files will be
    // once a staged install has moved them into place.
    bool unzip(host::ZipReader* archive, const std::string& dir, const std::string& shownDir);

    // Device operations (forward to Vop::GetDeviceID, Vop::CopyPasteBoard, Vop::ExitGame).
    std::string getDeviceID();
    void copyString(const std::string& text);
    void exitApp();

  private:
    ExUtil() = default;
};
