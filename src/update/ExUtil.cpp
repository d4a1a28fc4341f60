#include "update/ExUtil.h"

#include <vector>

#include "kiv/Log.h"
#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/zip/ZipReader.h"

ExUtil* ExUtil::Get() {
    static ExUtil* instance = new ExUtil();
    return instance;
}

void ExUtil::requestURL(const std::string& url, URLCallback callback) {
    host::HttpClient& client = host::HttpClient::Get();
    client.setConnectTimeout(1000);
    client.setReadTimeout(2000);
    host::HttpRequest request;
    request.url = url;
    request.callback = [callback](const host::HttpResponse& response) {
        callback(response.body.data(), response.body.size());
    };
    client.send(std::move(request));
}

std::string ExUtil::getFileMD5(const std::string& path) {
    std::vector<uint8_t> bytes = host::Files::Get().readBytes(path);
    if (bytes.empty())
        return "";
    return Kiv::MD5Util::Encode(bytes.data(), bytes.size());
}

namespace {

// A name that would lead outside the target: absolute, or with a ".." segment.
bool LeavesTarget(const std::string& name) {
    if (name[0] == '/')
        return true;
    size_t begin = 0;
    while (begin <= name.size()) {
        size_t end = name.find('/', begin);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(begin, end - begin, "..") == 0)
            return true;
        begin = end + 1;
    }
    return false;
}

std::string WithoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Strictly below the writable path, and no ".." segment leading back out of it.
bool InWritablePath(const std::string& path) {
    const std::string root = host::Files::Get().writablePath();
    return !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           !LeavesTarget(path.substr(root.size()));
}

}  // namespace

bool ExUtil::unzip(host::ZipReader* archive, const std::string& dir) {
    if (!archive)
        return true;
    host::Files& files = host::Files::Get();
    // A folder that could not be emptied would go on holding scripts the package no longer has.
    // A file of the folder's name would fail every start and every retry alike, so one inside the
    // writable path is removed; elsewhere the folder is not ours to clear.
    bool emptied = true;
    if (files.isDirectory(dir)) {
        emptied = files.removeDirectory(dir);
    } else if (const std::string bare = WithoutSlash(dir); InWritablePath(dir) && files.exists(bare)) {
        emptied = files.removeFile(bare);
    }
    if (!emptied || !files.createDirectory(dir)) {
        Kiv::Log::Verbose(KIV_TAG, "unzip stopped: cannot write %s", dir.c_str());
        return true;
    }

    size_t walked = 0;
    std::vector<uint8_t> bytes;
    for (std::string name = archive->firstName(); !name.empty(); name = archive->nextName()) {
        ++walked;
        if (LeavesTarget(name)) {
            Kiv::Log::Verbose(KIV_TAG, "unzip stopped: entry %s leads outside %s", name.c_str(), dir.c_str());
            return true;
        }
        std::string path = dir + name;
        if (host::ZipReader::IsFolder(name)) {
            bool made = files.createDirectory(path);
            Kiv::Log::Verbose(KIV_TAG, "write file:%s", path.c_str());
            if (!made) {
                Kiv::Log::Verbose(KIV_TAG, "unzip stopped: cannot write %s", path.c_str());
                return true;
            }
            continue;
        }
        bytes.clear();
        if (!archive->readCurrent(bytes))
            return true;
        if (bytes.empty())
            continue;
        // The folder is rebuilt from the kept package at every start, so its files need no sync of
        // their own; the barrier before the package is kept flushes them.
        bool written =
            files.writeBytes(path, bytes.data(), bytes.size(), host::Files::Durability::kAtBarrier);
        Kiv::Log::Verbose(KIV_TAG, "write file:%s", path.c_str());
        // A file that could not be written (for instance, its folder entry was missing) means the
        // folder does not hold the package: never report that as unpacked.
        if (!written) {
            Kiv::Log::Verbose(KIV_TAG, "unzip stopped: cannot write %s", path.c_str());
            return true;
        }
    }
    // The walk also ends at an entry whose name cannot be read or is empty; entries left unvisited
    // mean the folder holds only part of the package.
    if (walked != archive->entryCount()) {
        Kiv::Log::Verbose(KIV_TAG, "unzip stopped: entry %zu of %zu has no name", walked + 1,
                          archive->entryCount());
        return true;
    }
    return false;
}
