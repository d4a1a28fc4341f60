// The resource catalogue: the directories and games named by the content server's catalogue, the
// preload chain over all directories, a game's downloads and its progress in percent.
// Main thread only. The one instance lives until the process ends and owns its directories.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv/Lifetime.h"
#include "update/ContentFormat.h"

class ExResourceDir;
namespace host {
class TestHooks;
}

class ExResource {
  public:
    struct GameData {
        int complete = 0;              // 1 once found complete; never goes back
        std::vector<int> directories;  // indices into the directory list
    };

    static ExResource* Get();

    // Fetches the catalogue (base URL + catalogue name) and builds from it; `callback` (not
    // empty) runs once, later, on the main thread with the result. The catalogue is built once
    // per process: once a catalogue was accepted, a further call fetches nothing, changes nothing
    // and reports true.
    void init(std::function<void(bool)> callback);
    // Parses a catalogue and appends its directories and games; true when it was accepted.
    bool initWithData(const std::string& text);

    // A non-empty `callback` replaces the stored progress callback. Continues the preload chain
    // at the preload position, unless a chain is already running (then only the callback changes).
    void preload(std::function<void(std::string)> callback);
    // Starts the downloads of the game's directories; an unknown index only logs.
    void tryLoadGame(int index);
    // -1 when a directory of the game failed, 0 to 99 while downloading, 100 when complete or
    // unknown.
    int getGamePercent(int index);

    const std::string& resourceURL() const { return url_; }
    // Requests each directory keeps in flight, from the catalogue's "parallel" member; 1 is the
    // plain one-at-a-time update.
    int parallel() const { return parallel_; }
    size_t directoryCount() const { return directories_.size(); }
    ExResourceDir* directory(size_t index) const { return directories_[index].get(); }
    size_t gameCount() const { return games_.size(); }
    const GameData& game(size_t index) const { return *games_[index]; }
    // Whether the accepted catalogue binds its directories (signed, with "dirs"), and the binding
    // of one (null when it names none).
    bool bound() const { return bound_; }
    const content_format::DirectoryBinding* binding(const std::string& name) const;
    int preloadPosition() const { return position_; }
    bool preloadRunning() const { return chainRunning_; }

    void _preloadEach();
    void _onPreloadResult(int index, bool ok);

  private:
    friend class host::TestHooks;
    // Forgets everything, as in a fresh process.
    void resetForTests();

    ExResource() = default;
    // The catalogue's body has arrived; `refused` is null or "" when nothing speaks against it,
    // else why its signature was refused.
    void onCatalogue(const char* data, size_t size, const char* refused, const std::string& url);

    std::vector<std::unique_ptr<ExResourceDir>> directories_;
    std::vector<std::unique_ptr<GameData>> games_;
    int position_ = 0;
    std::string url_;
    int parallel_ = 1;
    bool bound_ = false;
    std::vector<content_format::DirectoryBinding> bindings_;
    std::vector<std::string> names_;
    std::vector<std::vector<std::string>> gameNames_;
    std::function<void(std::string)> preloadCallback_;

    bool chainRunning_ = false;
    bool built_ = false;
    bool fetching_ = false;
    std::vector<std::function<void(bool)>> initWaiting_;
    Kiv::Lifetime lifetime_;  // reset by resetForTests so stale responses are dropped
};
