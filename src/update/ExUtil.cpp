#include "update/ExUtil.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "kiv/Log.h"
#include "kiv/MD5Util.h"
#include "platform/core/Clock.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/zip/ZipReader.h"
#include "update/ContentFormat.h"
#include "update/Signature.h"
#include "update/UpdateSettings.h"

ExUtil* ExUtil::Get() {
    static ExUtil* instance = new ExUtil();
    return instance;
}

namespace {

constexpr char kPartialMagic[] = "exshell partial 1\n";
// Between a partial file's name and the number of a body on its way.
constexpr char kBodyMark[] = ".body-";

// kFileCeiling unless a test lowered it.
unsigned long long& FileCeilingSetting() {
    static unsigned long long ceiling = ExUtil::kFileCeiling;
    return ceiling;
}

host::HttpClient& Client() {
    host::HttpClient& client = host::HttpClient::Get();
    client.setConnectTimeout(1000);
    client.setReadTimeout(2000);
    return client;
}

// Why a response brought nothing. A body refused at its bound is named by that bound: the size a
// signed file declared for it, or the limit of its kind.
std::string ReasonOf(const host::HttpResponse& response, unsigned long long bound = 0,
                     bool declared = false) {
    if (response.overLimit) {
        return declared ? "body longer than its declared " + std::to_string(bound) + " bytes, refused"
                        : "body past the limit of " + std::to_string(bound) + " bytes, refused";
    }
    if (response.pastDeadline)
        return "update_deadline passed";
    if (!response.reason.empty())
        return response.reason;
    return response.succeeded ? "empty body" : response.error;
}

// The head of a kept partial body, read without holding its bytes: the validator, the head's size
// and the number of body bytes after it. All empty when there is none or the file is not one.
struct PartialHead {
    std::string validator;
    size_t size = 0;
    size_t have = 0;
};

PartialHead ReadPartialHead(const std::string& path) {
    host::Files& files = host::Files::Get();
    if (!files.exists(path))
        return {};
    const size_t magic = sizeof(kPartialMagic) - 1;
    std::string head;
    size_t total = 0;
    bool ended = false;
    const bool read = files.readPieces(path, [&](const uint8_t* data, size_t size) {
        total += size;
        if (ended)
            return true;
        head.append(reinterpret_cast<const char*>(data), size);
        if (head.compare(0, magic, kPartialMagic, std::min(head.size(), magic)) != 0)
            return false;
        const size_t lineEnd = head.size() > magic ? head.find('\n', magic) : std::string::npos;
        if (lineEnd != std::string::npos) {
            ended = true;
            head.resize(lineEnd + 1);
        }
        // A validator is a header's value: far shorter than a piece.
        return ended || head.size() < (1u << 20);
    });
    PartialHead p;
    if (!read || !ended || head.size() == magic + 1 || total == head.size())
        return p;
    p.validator = head.substr(magic, head.size() - magic - 1);
    p.size = head.size();
    p.have = total - head.size();
    return p;
}

// Writes `path` from a head and the bytes of the files in `parts` (each from its `skip`-th byte
// on), piece by piece, so memory stays flat whatever the sizes. `path` may be one of the parts.
struct Part {
    std::string path;
    size_t skip = 0;
};

bool JoinFiles(const std::string& path, const std::string& head, const std::vector<Part>& parts,
               host::Files::Durability durability) {
    host::Files& files = host::Files::Get();
    return files.writePieces(
        path,
        [&](const host::Files::PieceWriter& write) {
            if (!head.empty() && !write(head.data(), head.size()))
                return false;
            for (const Part& part : parts) {
                size_t skipped = 0;
                const bool read = files.readPieces(part.path, [&](const uint8_t* data, size_t size) {
                    const size_t drop = std::min(size, part.skip - skipped);
                    skipped += drop;
                    return drop == size || write(data + drop, size - drop);
                });
                if (!read)
                    return false;
            }
            return true;
        },
        durability);
}

// Where a download's body goes while it arrives: a name of its own per request beside the partial
// file, so two downloads of one file never write into each other.
std::string BodyPath(const std::string& partialPath) {
    static unsigned next = 0;
    return partialPath + kBodyMark + std::to_string(++next);
}

}  // namespace

void ExUtil::deliver(const URLCallback& callback, const Sent& sent, const char* data, size_t size,
                     const std::string& reason) {
    during(sent, size, reason, [&] { callback(data, size); });
}

void ExUtil::during(const Sent& sent, size_t size, const std::string& reason,
                    const std::function<void()>& call) {
    std::string url0 = std::move(currentURL_);
    std::string reason0 = std::move(currentReason_);
    const bool logged0 = currentLogged_;
    const double deadline0 = deadline_;
    currentURL_ = sent.url;
    currentReason_ = size == 0 ? reason : std::string();
    currentLogged_ = false;
    deadline_ = sent.deadline;
    call();
    currentURL_ = std::move(url0);
    currentReason_ = std::move(reason0);
    currentLogged_ = logged0;
    deadline_ = deadline0;
}

double ExUtil::StepDeadline() {
    const double seconds = update::CurrentSettings().updateDeadline;
    return seconds > 0 ? host::Clock::Get().now() + seconds : 0;
}

void ExUtil::withDeadline(double deadline, const std::function<void()>& send) {
    const double deadline0 = deadline_;
    deadline_ = deadline;
    send();
    deadline_ = deadline0;
}

void ExUtil::requestURL(const std::string& url, URLCallback callback, bool requireLength,
                        unsigned long long maxBytes) {
    host::HttpClient& client = Client();
    host::HttpRequest request;
    request.url = url;
    const Sent sent = sending(url);
    request.callback = [this, sent, callback, maxBytes](const host::HttpResponse& response) {
        const std::string reason = ReasonOf(response, maxBytes);
        during(sent, response.body.size(), reason, [&] {
            if (response.overLimit) {
                LogFetchFailure(sent.url, reason);
                currentLogged_ = true;
            }
            callback(response.body.data(), response.body.size());
        });
    };
    host::HttpOptions options;
    options.requireLength = requireLength;
    options.maxBytes = maxBytes;
    options.deadline = sent.deadline;
    client.send(std::move(request), std::move(options));
}

void ExUtil::requestToFile(const std::string& url, const std::string& target,
                           std::function<void(Saved)> callback, unsigned long long maxBytes) {
    host::HttpClient& client = Client();
    host::HttpRequest request;
    request.url = url;
    const Sent sent = sending(url);
    host::HttpOptions options;
    if (maxBytes == 0)
        maxBytes = FileCeilingSetting();
    options.maxBytes = maxBytes;
    options.deadline = sent.deadline;
    options.bodyFile = BodyPath(target + content_format::kPartialSuffix);
    request.callback = [this, sent, body = options.bodyFile, target, callback,
                        maxBytes](const host::HttpResponse& response) {
        host::Files& files = host::Files::Get();
        Saved saved = Saved::kNoBody;
        if (!response.fileError.empty()) {
            saved = Saved::kWriteFailed;
        } else if (response.succeeded && response.fileBytes > 0) {
            saved =
                files.syncFiles({body}) && files.rename(body, target) ? Saved::kWritten : Saved::kWriteFailed;
        }
        if (saved != Saved::kWritten)
            files.removeFile(body);
        const std::string reason = ReasonOf(response, maxBytes);
        during(sent, saved == Saved::kNoBody ? 0 : response.fileBytes, reason, [&] {
            if (response.overLimit) {
                LogFetchFailure(sent.url, reason);
                currentLogged_ = true;
            }
            callback(saved);
        });
    };
    client.send(std::move(request), std::move(options));
}

void ExUtil::downloadToFile(const std::string& url, const std::string& partialPath, FileCallback callback,
                            unsigned long long declaredSize, const std::string& lane, size_t laneLimit) {
    prepareDownload(url, partialPath, std::move(callback), declaredSize, lane, laneLimit, nullptr)();
}

std::function<void()> ExUtil::prepareDownload(const std::string& url, const std::string& partialPath,
                                              FileCallback callback, unsigned long long declaredSize,
                                              const std::string& lane, size_t laneLimit,
                                              FileCallback arrived) {
    host::Files& files = host::Files::Get();
    removeStaleBodiesListedOnce(partialPath);
    host::HttpOptions options;
    options.requireLength = true;
    options.bodyFile = BodyPath(partialPath);
    options.lane = lane;
    options.laneLimit = laneLimit;
    if (arrived && !lane.empty()) {
        // Only a whole body of a fresh request: a resumed one is joined to its kept head on the
        // main thread first.
        options.arrived = [body = options.bodyFile,
                           arrived = std::move(arrived)](const host::HttpResponse& r) {
            if (r.succeeded && r.fileError.empty() && !r.overLimit && !r.rangeAnswered && r.fileBytes > 0)
                arrived(body, r.fileBytes);
        };
    }
    const unsigned long long bound = declaredSize > 0 ? declaredSize : FileCeilingSetting();
    PartialHead kept = ReadPartialHead(partialPath);
    // Kept bytes up to the bound already leave nothing to ask for: start again.
    if (kept.have >= bound)
        kept = PartialHead();
    if (kept.have > 0) {
        options.headers.push_back("Range: bytes=" + std::to_string(kept.have) + "-");
        options.headers.push_back("If-Range: " + kept.validator);
    } else {
        files.removeFile(partialPath);
    }
    // The rest may be no longer than what the bound leaves; a 200 answer instead of the range is
    // held to the whole bound.
    options.maxBytes = bound - kept.have;
    const size_t slash = partialPath.rfind('/');
    if (slash != std::string::npos)
        files.createDirectory(partialPath.substr(0, slash));
    bodies_.insert(options.bodyFile);
    options.deadline = deadline_;
    host::HttpRequest request;
    request.url = url;
    const Sent sent = sending(url);
    request.callback = [this, sent, partialPath, body = options.bodyFile, callback, kept, bound,
                        declared = declaredSize > 0](const host::HttpResponse& response) {
        bodies_.erase(body);
        FileBody got{partialPath, body, kept.size, kept.have, kept.validator};
        if (response.overLimit) {
            // Neither the cut body nor what was kept before it can become a whole one.
            host::Files::Get().removeFile(body);
            host::Files::Get().removeFile(partialPath);
            const std::string reason = ReasonOf(response, bound, declared);
            during(sent, 0, reason, [&] {
                LogFetchFailure(sent.url, reason);
                currentLogged_ = true;
                callback("", 0);
            });
            return;
        }
        onFileBody(response, sent, got, callback);
    };
    auto queued = std::make_shared<std::pair<host::HttpRequest, host::HttpOptions>>(std::move(request),
                                                                                    std::move(options));
    return [queued] {
        if (queued->second.lane.empty()) {
            Client().send(std::move(queued->first), std::move(queued->second));
        } else {
            Client().sendConcurrent(std::move(queued->first), std::move(queued->second));
        }
    };
}

void ExUtil::setFileCeilingForTests(unsigned long long bytes) {
    FileCeilingSetting() = bytes > 0 ? bytes : kFileCeiling;
}

std::string ExUtil::HeldBodyPath(const std::string& partialPath) {
    return partialPath + kBodyMark + "held";
}

void ExUtil::removeStaleBodies(const std::string& partialPath) {
    host::Files& files = host::Files::Get();
    const size_t slash = partialPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : partialPath.substr(0, slash + 1);
    const std::string prefix = partialPath.substr(slash == std::string::npos ? 0 : slash + 1) + kBodyMark;
    std::vector<std::string> names;
    if (!files.listDirectory(folder, &names))
        return;
    // A process killed during a download left its body; one still on its way stays.
    for (const std::string& name : names) {
        if (name.compare(0, prefix.size(), prefix) == 0 && bodies_.count(folder + name) == 0)
            files.removeFile(folder + name);
    }
}

void ExUtil::removeStaleBodiesListedOnce(const std::string& partialPath) {
    host::Files& files = host::Files::Get();
    const size_t slash = partialPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : partialPath.substr(0, slash + 1);
    const std::string prefix = partialPath.substr(slash == std::string::npos ? 0 : slash + 1) + kBodyMark;
    auto [stale, first] = staleBodies_.try_emplace(folder);
    if (first) {
        std::vector<std::string> names;
        if (!files.listDirectory(folder, &names)) {
            staleBodies_.erase(stale);
            return;
        }
        // Every body there now is a killed process's or one of this process still on its way.
        for (const std::string& name : names) {
            if (name.find(kBodyMark) != std::string::npos && bodies_.count(folder + name) == 0)
                stale->second.insert(name);
        }
    }
    std::set<std::string>& names = stale->second;
    for (auto name = names.lower_bound(prefix);
         name != names.end() && name->compare(0, prefix.size(), prefix) == 0;) {
        files.removeFile(folder + *name);
        name = names.erase(name);
    }
}

void ExUtil::onFileBody(const host::HttpResponse& response, const Sent& sent, const FileBody& got,
                        const FileCallback& callback) {
    host::Files& files = host::Files::Get();
    const bool continues =
        response.rangeAnswered && got.have > 0 && response.rangeStart == static_cast<long long>(got.have);
    std::string reason = ReasonOf(response);
    std::string whole;
    size_t size = 0;
    if (response.succeeded && response.fileBytes > 0) {
        if (!response.rangeAnswered) {
            whole = got.body;
            size = response.fileBytes;
        } else if (!continues) {
            reason = "range answered at byte " + std::to_string(response.rangeStart) + ", not " +
                     std::to_string(got.have);
        } else if (JoinFiles(got.partial, "", {{got.partial, got.headSize}, {got.body, 0}},
                             host::Files::Durability::kAtBarrier)) {
            // The kept bytes and the rest, in the partial file's place.
            whole = got.partial;
            size = got.have + response.fileBytes;
        } else {
            reason = "cannot write " + got.partial + ": " + files.lastWriteError();
        }
        if (whole != got.partial)
            files.removeFile(got.partial);
    } else if (response.fileBytes > 0 && !response.validator.empty() &&
               (!response.rangeAnswered || continues)) {
        std::vector<Part> parts;
        if (continues)
            parts.push_back({got.partial, got.headSize});
        parts.push_back({got.body, 0});
        JoinFiles(got.partial, kPartialMagic + response.validator + "\n", parts,
                  host::Files::Durability::kSynced);
    } else if (response.status != 0 || response.fileBytes > 0) {
        // The server answered, but not with a body to continue: what is kept no longer helps.
        files.removeFile(got.partial);
    }
    if (whole != got.body)
        files.removeFile(got.body);
    during(sent, size, reason, [&] { callback(whole, size); });
    if (!whole.empty())
        files.removeFile(whole);
}

void ExUtil::logFetchFailure() const {
    if (!currentReason_.empty() && !currentLogged_)
        LogFetchFailure(currentURL_, currentReason_);
}

void ExUtil::LogFetchFailure(const std::string& url, const std::string& reason) {
    Kiv::Log::Error(KIV_TAG, "request %s failed: %s", url.c_str(), reason.c_str());
}

std::string ExUtil::getFileMD5(const std::string& path) {
    std::string md5;
    FileDigests(path, &md5);
    return md5;
}

bool ExUtil::FileDigests(const std::string& path, std::string* md5, std::string* sha256) {
    Kiv::MD5Util digest;
    digest.start();
    std::unique_ptr<content_signature::Sha256> second;
    if (sha256)
        second = std::make_unique<content_signature::Sha256>();
    size_t total = 0;
    bool read = host::Files::Get().readPieces(path, [&](const uint8_t* data, size_t size) {
        digest.update(data, size);
        if (second)
            second->update(data, size);
        total += size;
        return true;
    });
    md5->clear();
    if (sha256)
        sha256->clear();
    if (!read || total == 0)
        return false;
    *md5 = digest.finish();
    if (sha256)
        *sha256 = second->finishHex();
    return true;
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

enum class WriteOutcome { kWritten, kEmpty, kReadFailed, kWriteFailed, kRefused };

// What an entry may unpack to, counted as its bytes come rather than taken from the archive's word:
// no more than it declares, the archive's total under its ceiling, the ratio to its packed bytes
// under kMaxRatio. `why` names the bound passed.
struct EntryBounds {
    unsigned long long declared = 0;
    unsigned long long compressed = 0;
    unsigned long long totalLeft = 0;  // of the archive's ceiling
    std::string why;

    bool take(unsigned long long size) {
        // An entry declared empty may be a folder's stand-in; up to a metadata file's size is
        // allowed before it counts as a lie.
        const unsigned long long own = declared > 0 ? declared : ExUtil::kMetadataLimit;
        if (size > own) {
            why = "unpacks past its declared " + std::to_string(declared) + " bytes";
        } else if (size > totalLeft) {
            why = "passes the limit of " + std::to_string(ExUtil::kUnpackCeiling) + " unpacked bytes";
        } else if (size > ExUtil::kRatioFloor && size > ExUtil::kMaxRatio * std::max(compressed, 1ull)) {
            why = "passes a compression ratio of 1:" + std::to_string(ExUtil::kMaxRatio);
        }
        return why.empty();
    }
};

// Writes the current entry of `archive` at `path`. An entry the archive declares empty is read whole
// first, so that one which is (an empty file or a folder's stand-in) writes nothing; any other is
// written piece by piece as it is unpacked, so a large file is never held whole. Either way the
// entry stops, refused, at the first byte past its bounds; `size` is what it unpacked to.
WriteOutcome WriteEntry(host::ZipReader* archive, const std::string& path, bool staged,
                        std::vector<uint8_t>& bytes, EntryBounds& bounds, unsigned long long& size) {
    host::Files& files = host::Files::Get();
    size = 0;
    bool refused = false;
    if (archive->declaredSize() == 0) {
        bytes.clear();
        const bool read = archive->readCurrent([&](const uint8_t* data, size_t n) {
            size += n;
            refused = !bounds.take(size);
            if (!refused)
                bytes.insert(bytes.end(), data, data + n);
            return !refused;
        });
        if (refused)
            return WriteOutcome::kRefused;
        if (!read)
            return WriteOutcome::kReadFailed;
        if (bytes.empty())
            return WriteOutcome::kEmpty;
        const bool written =
            staged ? files.writeInPlace(path, bytes.data(), bytes.size())
                   : files.writeBytes(path, bytes.data(), bytes.size(), host::Files::Durability::kAtBarrier);
        return written ? WriteOutcome::kWritten : WriteOutcome::kWriteFailed;
    }
    bool readFailed = false;
    bool empty = false;
    auto produce = [&](const host::Files::PieceWriter& write) {
        bool writeFailed = false;
        const bool read = archive->readCurrent([&](const uint8_t* data, size_t n) {
            size += n;
            refused = !bounds.take(size);
            writeFailed = !refused && !write(data, n);
            return !refused && !writeFailed;
        });
        readFailed = !read && !writeFailed && !refused;
        // Nothing came: no file, as for an entry declared empty.
        empty = read && size == 0;
        return read && size > 0;
    };
    const bool written = staged ? files.writeInPlace(path, produce)
                                : files.writePieces(path, produce, host::Files::Durability::kAtBarrier);
    if (refused) {
        // Written in place, the part before the refusal would stay behind.
        if (staged)
            files.removeFile(path);
        return WriteOutcome::kRefused;
    }
    if (readFailed)
        return WriteOutcome::kReadFailed;
    if (empty)
        return WriteOutcome::kEmpty;
    return written ? WriteOutcome::kWritten : WriteOutcome::kWriteFailed;
}

}  // namespace

bool ExUtil::CheckDeclaredSizes(host::ZipReader* archive, unsigned long long maxUnpacked, std::string* why) {
    const unsigned long long limit = maxUnpacked > 0 ? maxUnpacked : kUnpackCeiling;
    unsigned long long total = 0;
    for (std::string name = archive->firstName(); !name.empty(); name = archive->nextName()) {
        const unsigned long long size = archive->declaredSize();
        total += size;
        if (size > kRatioFloor &&
            size > kMaxRatio * std::max<unsigned long long>(archive->compressedSize(), 1)) {
            *why = "entry " + name + " declares a compression ratio past 1:" + std::to_string(kMaxRatio);
            return false;
        }
        if (total > limit) {
            *why = "entry " + name + " takes the unpacked size past " + std::to_string(limit) + " bytes";
            return false;
        }
    }
    return true;
}

bool ExUtil::unzip(host::ZipReader* archive, const std::string& dir) {
    return Unpack(archive, dir, dir, false);
}

bool ExUtil::unzip(host::ZipReader* archive, const std::string& dir, const std::string& shownDir) {
    return Unpack(archive, dir, shownDir, true);
}

bool ExUtil::Unpack(host::ZipReader* archive, const std::string& dir, const std::string& shownDir,
                    bool staged) {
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
        Kiv::Log::Error(KIV_TAG, "unzip stopped: cannot write %s", shownDir.c_str());
        return true;
    }

    size_t walked = 0;
    std::vector<uint8_t> bytes;
    unsigned long long unpacked = 0;
    for (std::string name = archive->firstName(); !name.empty(); name = archive->nextName()) {
        ++walked;
        if (LeavesTarget(name)) {
            Kiv::Log::Error(KIV_TAG, "unzip stopped: entry %s leads outside %s", name.c_str(),
                            shownDir.c_str());
            return true;
        }
        std::string path = dir + name;
        const std::string shown = shownDir + name;
        if (host::ZipReader::IsFolder(name)) {
            bool made = files.createDirectory(path);
            Kiv::Log::Verbose(KIV_TAG, "write file:%s", shown.c_str());
            if (!made) {
                Kiv::Log::Error(KIV_TAG, "unzip stopped: cannot write %s", shown.c_str());
                return true;
            }
            continue;
        }
        // The folder is rebuilt from the kept package at every start, so its files are never
        // flushed. Nobody reads a staging folder before its swap, the one atomic step, so its files
        // need no temporary name either.
        EntryBounds bounds{archive->declaredSize(), archive->compressedSize(), kUnpackCeiling - unpacked, {}};
        unsigned long long size = 0;
        const WriteOutcome outcome = WriteEntry(archive, path, staged, bytes, bounds, size);
        unpacked += size;
        if (outcome == WriteOutcome::kRefused) {
            Kiv::Log::Error(KIV_TAG, "unzip stopped: entry %s %s", shown.c_str(), bounds.why.c_str());
            return true;
        }
        if (outcome == WriteOutcome::kReadFailed)
            return true;
        if (outcome == WriteOutcome::kEmpty)
            continue;
        const bool written = outcome == WriteOutcome::kWritten;
        Kiv::Log::Verbose(KIV_TAG, "write file:%s", shown.c_str());
        // A file that could not be written (for instance, its folder entry was missing) means the
        // folder does not hold the package: never report that as unpacked.
        if (!written) {
            Kiv::Log::Error(KIV_TAG, "unzip stopped: cannot write %s", shown.c_str());
            return true;
        }
    }
    // The walk also ends at an entry whose name cannot be read or is empty; entries left unvisited
    // mean the folder holds only part of the package.
    if (walked != archive->entryCount()) {
        Kiv::Log::Error(KIV_TAG, "unzip stopped: entry %zu of %zu has no name", walked + 1,
                        archive->entryCount());
        return true;
    }
    return false;
}
