#include "update/ExResourceDir.h"

#include "boot/ExInit.h"
#include "kiv/Log.h"
#include "kiv/MD5Util.h"
#include "kiv/TimerTarget.h"
#include "kiv/ToString.h"
#include "kiv/URLEncoder.h"
#include "platform/core/Scheduler.h"
#include "platform/files/Files.h"
#include "update/ContentFormat.h"
#include "update/ExResource.h"
#include "update/ExUtil.h"
#include "update/FreeSpace.h"
#include "update/Signature.h"

int ExResourceDir::LeadingInt(const char* data, size_t size) {
    return ExContent::LeadingInt(data, size);
}

bool ExResourceDir::IsInsideName(const std::string& name) {
    return ExContent::IsInsideName(name);
}

bool ExResourceDir::ParseLists(const char* data, size_t size, int version, std::vector<Item>* items) {
    ExContent::Lists lists;
    ExContent::ReadLists(data, size, &lists);
    if (lists.version != version)
        return false;
    for (ExContent::ListsEntry& entry : lists.entries) {
        if (!ExContent::IsInsideName(entry.name))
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
      localFolder_(ExInit::Get()->resRoot + name + "/"),
      remoteBase_(ExResource::Get()->resourceURL() + name + "/") {
    std::string version = host::Files::Get().readText(localFolder_ + ExContent::kVersionFile);
    localVersion_ = LeadingInt(version.data(), version.size());
}

ExResourceDir::~ExResourceDir() {
    if (host::Scheduler::Get().isScheduled(checkKey(), Kiv::AlwaysRunningTarget())) {
        host::Scheduler::Get().unschedule(checkKey(), Kiv::AlwaysRunningTarget());
    }
}

void ExResourceDir::preload(std::function<void(bool)> callback) {
    preloadCallback_ = std::move(callback);
    preloading_ = true;
    host::Files::Get().createDirectory(localFolder_);
    // A start killed in the middle of a write left its temporary file in the folder.
    host::Files::Get().removeStaleTemporaries(localFolder_, true);
    ExUtil::Get()->requestURL(remoteBase_ + ExContent::kVersionFile,
                              [this, alive = lifetime_.token()](const char* data, size_t size) {
                                  if (alive.alive())
                                      onVersion(data, size);
                              });
}

void ExResourceDir::onVersion(const char* data, size_t size) {
    if (size == 0) {
        Kiv::Log::Verbose(KIV_TAG, "cannot load version file:%s", name_.c_str());
        finishPreload(false, false);
        return;
    }
    remoteVersion_ = LeadingInt(data, size);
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
    const std::string url = remoteBase_ + ExContent::kListsFile;
    ExUtil::Get()->requestURL(url, [this, url, alive = lifetime_.token()](const char* data, size_t size) {
        if (!alive.alive())
            return;
        if (ExInit::Get()->contentKey.empty() || size == 0)
            return onLists(data, size);
        ExSignature::FetchAndVerify(url, std::string(data, size),
                                    [this, url, alive](ExSignature::Check check, const std::string& body) {
                                        if (!alive.alive())
                                            return;
                                        if (check == ExSignature::Check::kOk)
                                            return onLists(body.data(), body.size());
                                        // Refused as a list that brought nothing, then why.
                                        Kiv::Log::Verbose(KIV_TAG, "cannot load lists file:%s",
                                                          name_.c_str());
                                        ExSignature::FailureLine(url, ExSignature::Describe(check));
                                        failListsStep();
                                    });
    });
}

void ExResourceDir::onLists(const char* data, size_t size) {
    if (size == 0) {
        Kiv::Log::Verbose(KIV_TAG, "cannot load lists file:%s", name_.c_str());
        failListsStep();
        return;
    }
    if (!ParseLists(data, size, remoteVersion_, &items_)) {
        Kiv::Log::Verbose(KIV_TAG, "lists file:%s version error", name_.c_str());
        failListsStep();
        return;
    }
    if (items_.empty()) {
        Kiv::Log::Verbose(KIV_TAG, "no file update for res %s, reset version %d", name_.c_str(),
                          localVersion_);
        setLoadOK();
        finishPreload(true, false);
        return;
    }
    host::Scheduler::Get().schedule(
        [this, alive = lifetime_.token()](float) {
            if (alive.alive())
                checkOne();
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
    host::Scheduler::Get().unschedule(checkKey(), Kiv::AlwaysRunningTarget());
    validCount_ = 0;
    std::vector<Item> kept;
    for (Item& item : items_) {
        if (item.valid) {
            ++validCount_;
        } else {
            kept.push_back(std::move(item));
        }
    }
    items_ = std::move(kept);
    nextItem_ = 0;
    Kiv::Log::Verbose(KIV_TAG, "source %s preload ok count %d %d", name_.c_str(),
                      static_cast<int>(items_.size()), static_cast<int>(validCount_));
    if (items_.empty())
        setLoadOK();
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
    loadEach();
}

void ExResourceDir::loadEach() {
    if (nextItem_ >= static_cast<int>(items_.size())) {
        setLoadOK();
        return;
    }
    const Item& item = items_[nextItem_];
    ExUtil::Get()->requestURL(
        remoteBase_ + Kiv::URLEncoder::Encode<false>(item.name.data(), item.name.size()),
        [this, alive = lifetime_.token()](const char* data, size_t size) {
            if (alive.alive())
                onItem(data, size);
        });
}

void ExResourceDir::onItem(const char* data, size_t size) {
    // Only a second, overlapping loadEach could bring a response past the end.
    if (nextItem_ >= static_cast<int>(items_.size()))
        return;
    const Item& item = items_[nextItem_];
    if (size == 0) {
        Kiv::Log::Verbose(KIV_TAG, "load item %s/%s failed, break", name_.c_str(), item.name.c_str());
        state_ = kFailed;
        loading_ = 0;
        return;
    }
    std::string digest = Kiv::MD5Util::Encode(data, size);
    if (digest != item.md5) {
        Kiv::Log::Verbose(KIV_TAG, "remote source %s md5:%s / %s diff, break", item.name.c_str(),
                          item.md5.c_str(), digest.c_str());
        state_ = kFailed;
        loading_ = 0;
        return;
    }
    // A listed name may carry folders; they are created under the local folder only (names that
    // would leave it were dropped when the list was read).
    // A body that would not fit fails as a failed write does, before anything is written.
    const ExFreeSpace::Room room = ExFreeSpace::Check(size);
    bool written = false;
    if (room.enough) {
        size_t slash = item.name.rfind('/');
        if (slash != std::string::npos)
            host::Files::Get().createDirectory(localFolder_ + item.name.substr(0, slash));
        // Verified by its digest and re-checked whenever the version changes, the file needs no
        // sync of its own: the barrier before the version file covers it.
        written = host::Files::Get().writeBytes(localFolder_ + item.name, data, size,
                                                host::Files::Durability::kAtBarrier);
    }
    Kiv::Log::Verbose(KIV_TAG, "load item %s/%s ok %d", name_.c_str(), item.name.c_str(), written ? 1 : 0);
    if (!room.enough)
        ExFreeSpace::Report(localFolder_ + item.name, room);
    if (!written) {
        // Going on would end with a version file that claims a file which is not there.
        state_ = kFailed;
        loading_ = 0;
        return;
    }
    ++nextItem_;
    loadEach();
}

void ExResourceDir::setLoadOK() {
    state_ = kLoaded;
    nextItem_ = static_cast<int>(items_.size());
    host::Files& files = host::Files::Get();
    // The version file vouches for the files beside it, which were written without a sync of their
    // own: they reach the disk first, or no version is written and the next start checks them
    // again. Its own rename must outlast a power loss too.
    if (files.syncFileSystem(localFolder_) &&
        files.writeText(localFolder_ + ExContent::kVersionFile, Kiv::ToString<int>(remoteVersion_)))
        files.syncDirectory(localFolder_);
    localVersion_ = remoteVersion_;
}
