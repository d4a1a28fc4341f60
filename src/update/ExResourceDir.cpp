#include "update/ExResourceDir.h"

#include <climits>

#include "boot/ExInit.h"
#include "kiv/Log.h"
#include "kiv/MD5Util.h"
#include "kiv/ToString.h"
#include "kiv/URLEncoder.h"
#include "platform/core/Scheduler.h"
#include "platform/files/Files.h"
#include "platform/scene/SceneManager.h"
#include "update/ExResource.h"
#include "update/ExUtil.h"

namespace {

// White space as the C locale sees it; "lists" tokens and numbers are separated by it.
bool IsSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

void* CheckTarget() {
    return &host::SceneManager::Get();
}

}  // namespace

int ExResourceDir::LeadingInt(const char* data, size_t size) {
    size_t i = 0;
    while (i < size && IsSpace(static_cast<unsigned char>(data[i])))
        ++i;
    bool negative = false;
    if (i < size && (data[i] == '+' || data[i] == '-')) {
        negative = data[i] == '-';
        ++i;
    }
    if (i >= size || !IsDigit(static_cast<unsigned char>(data[i])))
        return 0;
    // Like a stream: out-of-range values come out as the nearest representable one.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    for (; i < size && IsDigit(static_cast<unsigned char>(data[i])); ++i) {
        if (value <= limit)
            value = value * 10 + (data[i] - '0');
    }
    if (value > limit)
        value = limit;
    return static_cast<int>(negative ? -value : value);
}

bool ExResourceDir::IsInsideName(const std::string& name) {
    if (!name.empty() && name[0] == '/')
        return false;
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        size_t end = slash == std::string::npos ? name.size() : slash;
        if (name.compare(start, end - start, "..") == 0)
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

bool ExResourceDir::ParseLists(const char* data, size_t size, int version, std::vector<Item>* items) {
    size_t pos = 0;
    auto nextToken = [&](std::string* token) {
        while (pos < size && IsSpace(static_cast<unsigned char>(data[pos])))
            ++pos;
        if (pos >= size)
            return false;
        size_t start = pos;
        while (pos < size && !IsSpace(static_cast<unsigned char>(data[pos])))
            ++pos;
        token->assign(data + start, pos - start);
        return true;
    };
    std::string first;
    if (!nextToken(&first))
        first.clear();
    if (LeadingInt(first.data(), first.size()) != version)
        return false;
    Item item;
    while (nextToken(&item.name) && nextToken(&item.md5)) {
        if (IsInsideName(item.name))
            items->push_back(item);
    }
    return true;
}

ExResourceDir::ExResourceDir(const std::string& name)
    : name_(name),
      localFolder_(ExInit::Get()->resRoot + name + "/"),
      remoteBase_(ExResource::Get()->resourceURL() + name + "/"),
      self_(std::make_shared<ExResourceDir*>(this)) {
    std::string version = host::Files::Get().readText(localFolder_ + "version");
    localVersion_ = LeadingInt(version.data(), version.size());
}

ExResourceDir::~ExResourceDir() {
    if (host::Scheduler::Get().isScheduled(checkKey(), CheckTarget())) {
        host::Scheduler::Get().unschedule(checkKey(), CheckTarget());
    }
}

void ExResourceDir::preload(std::function<void(bool)> callback) {
    preloadCallback_ = std::move(callback);
    preloading_ = true;
    host::Files::Get().createDirectory(localFolder_);
    std::weak_ptr<ExResourceDir*> weak = self_;
    ExUtil::Get()->requestURL(remoteBase_ + "version", [weak](const char* data, size_t size) {
        if (auto self = weak.lock())
            (*self)->onVersion(data, size);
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
    std::weak_ptr<ExResourceDir*> weak = self_;
    ExUtil::Get()->requestURL(remoteBase_ + "lists", [weak](const char* data, size_t size) {
        if (auto self = weak.lock())
            (*self)->onLists(data, size);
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
    std::weak_ptr<ExResourceDir*> weak = self_;
    host::Scheduler::Get().schedule(
        [weak](float) {
            if (auto self = weak.lock())
                (*self)->checkOne();
        },
        CheckTarget(), 0, host::Scheduler::kRepeatForever, 0, false, checkKey());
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
    host::Scheduler::Get().unschedule(checkKey(), CheckTarget());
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
    std::weak_ptr<ExResourceDir*> weak = self_;
    ExUtil::Get()->requestURL(
        remoteBase_ + Kiv::URLEncoder::Encode<false>(item.name.data(), item.name.size()),
        [weak](const char* data, size_t size) {
            if (auto self = weak.lock())
                (*self)->onItem(data, size);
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
    Kiv::MD5Util md5;
    md5.start();
    md5.update(data, size);
    std::string digest = md5.finish();
    if (digest != item.md5) {
        Kiv::Log::Verbose(KIV_TAG, "remote source %s md5:%s / %s diff, break", item.name.c_str(),
                          item.md5.c_str(), digest.c_str());
        state_ = kFailed;
        loading_ = 0;
        return;
    }
    // A listed name may carry folders; they are created under the local folder only (names that
    // would leave it were dropped when the list was read).
    size_t slash = item.name.rfind('/');
    if (slash != std::string::npos)
        host::Files::Get().createDirectory(localFolder_ + item.name.substr(0, slash));
    bool written = host::Files::Get().writeBytes(localFolder_ + item.name, data, size);
    Kiv::Log::Verbose(KIV_TAG, "load item %s/%s ok %d", name_.c_str(), item.name.c_str(), written ? 1 : 0);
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
    host::Files::Get().writeText(localFolder_ + "version", Kiv::ToString<int>(remoteVersion_));
    localVersion_ = remoteVersion_;
}
