#include "update/ExResource.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kiv/Log.h"
#include "kiv/ShellLevel.h"
#include "kiv/ToString.h"
#include "platform/core/Scheduler.h"
#include "platform/files/Files.h"
#include "update/ContentFormat.h"
#include "update/ExResourceDir.h"
#include "update/ExUtil.h"
#include "update/Freshness.h"
#include "update/ReleaseChoice.h"
#include "update/Signature.h"
#include "update/UpdateSettings.h"

namespace {

// Whether a folder below `folder` (down to `depth` levels) is a resource directory kept whole: its
// version file, written only once every listed file was in place and checked, holds a version.
bool HoldsKeptDirectory(const std::string& folder, int depth) {
    host::Files& files = host::Files::Get();
    std::vector<std::string> names;
    if (depth == 0 || !files.listDirectory(folder, &names))
        return false;
    for (const std::string& name : names) {
        if (name.empty() || name.back() != '/')
            continue;
        const std::string version = files.readText(folder + name + content_format::kVersionFile);
        if (content_format::LeadingInt(version.data(), version.size()) > 0 ||
            HoldsKeptDirectory(folder + name, depth - 1))
            return true;
    }
    return false;
}

// With "lua_offline", after a catalogue that did not arrive or whose signature was refused: the
// start goes on with the directories the device holds, through the resource root on the search
// path, when it holds one kept whole. True when it does, after one line saying why.
bool StartOffline(const std::string& url, const char* why) {
    const update::Settings& settings = update::CurrentSettings();
    // Directories named as "a/b" are kept below a folder of their own.
    constexpr int kDepth = 4;
    if (!settings.luaOffline || !HoldsKeptDirectory(settings.resRoot, kDepth))
        return false;
    Kiv::Log::Warning(KIV_TAG, "offline start with the kept resource directories under %s: %s: %s",
                      settings.resRoot.c_str(), url.c_str(), why);
    return true;
}

}  // namespace

ExResource* ExResource::Get() {
    // Never destroyed: directories may still have work in flight when the process ends.
    static ExResource* instance = new ExResource;
    return instance;
}

namespace {

// A signed catalogue must be the one the accepted descriptor binds, when it binds one, and fresh.
bool AcceptCatalogue(const std::string& url, const std::string& key, const std::string& body,
                     std::string* why) {
    const std::string& bound = content_freshness::BoundCatalogue();
    if (!bound.empty() && content_signature::Sha256Hex(body.data(), body.size()) != bound) {
        *why = "sha256 differs from the descriptor's \"catalogue_sha256\": not the catalogue of its release";
        return false;
    }
    // A device outside a staged rollout takes the previous catalogue: the previous descriptor's
    // binding names it.
    const std::string& previous = content_freshness::BoundPrevious();
    release_choice::Rollout rollout;
    if (!previous.empty() && release_choice::ReadRollout(body.data(), body.size(), &rollout) &&
        release_choice::SideOf(ExUtil::Get()->getDeviceID(), rollout.release) >= rollout.percent &&
        content_signature::Sha256Hex(rollout.previous.data(), rollout.previous.size()) != previous) {
        *why =
            "the previous catalogue's sha256 differs from the previous descriptor's \"catalogue_sha256\": "
            "not the catalogue of the release this device takes";
        return false;
    }
    return content_freshness::Accept(url, key, body, content_format::ReadFreshness(body.data(), body.size()),
                                     why);
}

}  // namespace

void ExResource::init(std::function<void(bool)> callback) {
    if (built_) {
        // Every start sequence runs this step again; the catalogue of this process stays as it is.
        host::Scheduler::Get().performOnMainThread([callback] {
            if (callback)
                callback(true);
        });
        return;
    }
    initWaiting_.push_back(std::move(callback));
    if (fetching_)
        return;
    fetching_ = true;
    const std::string url = update::CurrentSettings().baseURL + update::CurrentSettings().resConfig;
    // The catalogue and its signature share one deadline when one is set.
    ExUtil::Get()->withDeadline(ExUtil::StepDeadline(), [&] {
        ExUtil::Get()->requestURL(url, [this, url, alive = lifetime_.token()](const char* data, size_t size) {
            if (!alive.alive())
                return;
            if (update::CurrentSettings().contentKey.empty() || size == 0)
                return onCatalogue(data, size, nullptr, url);
            content_signature::FetchAndVerifyKey(
                url, std::string(data, size),
                [this, url, alive](content_signature::Check check, const std::string& body,
                                   const std::string& key) {
                    if (!alive.alive())
                        return;
                    std::string why;
                    if (check == content_signature::Check::kOk && !AcceptCatalogue(url, key, body, &why))
                        return onCatalogue(body.data(), body.size(), why.c_str(), url);
                    onCatalogue(body.data(), body.size(), content_signature::Describe(check), url);
                });
        });
    });
}

void ExResource::onCatalogue(const char* data, size_t size, const char* refused, const std::string& url) {
    fetching_ = false;
    // A refused signature fails the step as a catalogue that brought nothing, then says why.
    bool verified = !refused || *refused == '\0';
    if (!verified)
        content_signature::FailureLine(url, refused);
    else if (size == 0)
        ExUtil::Get()->logFetchFailure();
    bool ok = verified && size != 0 && initWithData(std::string(data, size));
    if (ok) {
        built_ = true;
    } else if (!verified || size == 0) {
        // Not built: the next start sequence asks for the catalogue again.
        ok = StartOffline(url, verified ? "not fetched" : refused);
    }
    std::vector<std::function<void(bool)>> waiting = std::move(initWaiting_);
    initWaiting_.clear();
    for (auto& w : waiting) {
        if (w)
            w(ok);
    }
}

bool ExResource::initWithData(const std::string& text) {
    // A device outside a staged rollout reads the previous release the catalogue carries.
    const std::string chosen =
        release_choice::Choose(text.data(), text.size(), update::CurrentSettings().resConfig,
                               [] { return ExUtil::Get()->getDeviceID(); });
    content_format::Catalogue catalogue;
    content_format::CatalogueFault fault;
    if (!content_format::ReadCatalogue(chosen.data(), chosen.size(), &catalogue, &fault, nullptr)) {
        if (fault.kind == content_format::CatalogueFault::kNotObject)
            Kiv::Log::Verbose(KIV_TAG, "invalid config no src");
        else if (fault.kind == content_format::CatalogueFault::kListName)
            Kiv::Log::Error(KIV_TAG, "invalid config list[%u] not a string", fault.index);
        else if (fault.kind == content_format::CatalogueFault::kGameName)
            Kiv::Log::Error(KIV_TAG, "invalid config games[%u][%u] not a string", fault.index, fault.item);
        return false;
    }
    // A signed release for a newer shell is not taken: no directory of it is built, so the app
    // starts with the resources it has (its own and those downloaded before).
    if (!update::CurrentSettings().contentKey.empty() && catalogue.minShell > shell_api::kLevel) {
        Kiv::Log::Verbose(KIV_TAG,
                          "%s needs shell level %d, this shell is level %d: the release is not taken",
                          update::CurrentSettings().resConfig.c_str(), catalogue.minShell, shell_api::kLevel);
        return true;
    }
    url_ = std::move(catalogue.url);
    parallel_ = catalogue.parallel;
    // Under a key, a catalogue with "dirs" binds every directory's version and files.
    bound_ = !update::CurrentSettings().contentKey.empty() && catalogue.hasDirs;
    if (bound_)
        bindings_.insert(bindings_.end(), catalogue.dirs.begin(), catalogue.dirs.end());
    std::vector<std::string> names;
    for (std::string& name : catalogue.list) {
        // A directory's local folder never lies outside the resource root.
        if (content_format::IsInsideName(name))
            names.push_back(std::move(name));
    }
    std::vector<std::vector<std::string>> gameNames = std::move(catalogue.games);
    names_.insert(names_.end(), names.begin(), names.end());
    gameNames_.insert(gameNames_.end(), gameNames.begin(), gameNames.end());

    std::map<std::string, int> indexOf;
    for (const std::string& name : names) {
        indexOf[name] = static_cast<int>(directories_.size());
        directories_.push_back(std::make_unique<ExResourceDir>(name));
    }
    for (const auto& dirs : gameNames) {
        auto game = std::make_unique<GameData>();
        for (const std::string& name : dirs) {
            auto found = indexOf.find(name);
            if (found != indexOf.end())
                game->directories.push_back(found->second);
        }
        if (game->directories.empty())
            game->complete = 1;
        games_.push_back(std::move(game));
    }
    return true;
}

void ExResource::preload(std::function<void(std::string)> callback) {
    if (callback)
        preloadCallback_ = std::move(callback);
    // A second chain would check the same directory twice at once.
    if (chainRunning_)
        return;
    _preloadEach();
}

void ExResource::_preloadEach() {
    if (position_ == static_cast<int>(directories_.size())) {
        chainRunning_ = false;
        _onPreloadResult(position_, true);
        return;
    }
    chainRunning_ = true;
    int index = position_;
    directories_[index]->preload([this, index](bool ok) {
        // The chain counts as running until "ok" or "error" is handed out, so a preload request
        // made from inside a progress report does not start a second chain.
        if (!ok)
            chainRunning_ = false;
        _onPreloadResult(index, ok);
        if (ok) {
            ++position_;
            _preloadEach();
        }
    });
}

void ExResource::_onPreloadResult(int index, bool ok) {
    if (!preloadCallback_)
        return;
    // A copy: the callback may replace the stored one while it runs.
    std::function<void(std::string)> callback = preloadCallback_;
    int count = static_cast<int>(directories_.size());
    if (!ok) {
        callback("error");
    } else if (index == count) {
        callback("ok");
    } else {
        callback(Kiv::ToString<float>(static_cast<float>(index) / static_cast<float>(count)));
    }
}

void ExResource::tryLoadGame(int index) {
    Kiv::Log::Verbose(KIV_TAG, "load game resource %d/%d........", index, static_cast<int>(games_.size()));
    if (index < 0 || index >= static_cast<int>(games_.size()))
        return;
    for (int dir : games_[index]->directories)
        directories_[dir]->load();
}

int ExResource::getGamePercent(int index) {
    if (index < 0 || index >= static_cast<int>(games_.size()))
        return 100;
    GameData& game = *games_[index];
    if (game.complete == 1)
        return 100;
    if (!game.directories.empty()) {
        // 32-bit sums as the percentage has always been computed; wrapping is done unsigned.
        uint32_t loaded = 0;
        uint32_t total = 0;
        bool failed = false;
        bool flushing = false;
        for (int dir : game.directories) {
            const ExResourceDir& d = *directories_[dir];
            // While the local check runs, the next item index counts files checked, not fetched:
            // counted as loaded they would let the game pass for complete before any download.
            bool checking = d.preloading() && !d.items().empty();
            loaded += static_cast<uint32_t>(checking ? static_cast<int64_t>(d.validCount()) : d.getLoaded());
            total += static_cast<uint32_t>(d.getCount());
            flushing = flushing || d.flushing();
            if (d.getState() == ExResourceDir::kFailed) {
                Kiv::Log::Verbose(KIV_TAG, "reousrce %d load failed!", dir);
                failed = true;
            }
        }
        if (failed)
            return -1;
        int32_t l = static_cast<int32_t>(loaded);
        int32_t t = static_cast<int32_t>(total);
        if (l < t && t != 0) {
            int64_t percent = static_cast<int64_t>(l) * 100 / t;
            return percent > 99 ? 99 : static_cast<int>(percent);
        }
        // Every file is in place, but the game is complete only once its version vouches for them.
        if (flushing)
            return 99;
    }
    game.complete = 1;
    Kiv::Log::Verbose(KIV_TAG, "Game %d load OK", index);
    return 100;
}

const content_format::DirectoryBinding* ExResource::binding(const std::string& name) const {
    for (const content_format::DirectoryBinding& b : bindings_) {
        if (b.name == name)
            return &b;
    }
    return nullptr;
}

void ExResource::resetForTests() {
    content_freshness::SetBoundCatalogue("");
    bound_ = false;
    bindings_.clear();
    directories_.clear();
    games_.clear();
    position_ = 0;
    url_.clear();
    parallel_ = 1;
    names_.clear();
    gameNames_.clear();
    preloadCallback_ = nullptr;
    chainRunning_ = false;
    built_ = false;
    fetching_ = false;
    initWaiting_.clear();
    lifetime_.reset();
}
