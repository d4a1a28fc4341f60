// What the start sequence tells an observer the host program installs; a device installs none,
// and then the start behaves exactly as without it. Main thread only. The observer is not owned.
#pragma once

#include "update/UpdateSettings.h"

// The rollback and offline-start reports come from the update (update::StartEvents); Set installs
// the observer there too.
class StartObserver : public update::StartEvents {
  public:
    // The installed observer, or nullptr.
    static StartObserver* Get();
    // Installs `observer` (nullptr to remove it); it must outlive its use.
    static void Set(StartObserver* observer);

    // Step 1 reads the configuration, 2 updates the scripts, 3 the resources. A step that the
    // configuration leaves off ends "ok" with `skipped` set; a failed one ends with its code.
    virtual void stepStarted(int step) = 0;
    virtual void stepEnded(int step, bool ok, bool skipped) = 0;
    // Around the run of the main script; what it raised reaches the log as a "Lua error:" line.
    virtual void mainScriptStarting() = 0;
    virtual void mainScriptReturned() = 0;

  protected:
    ~StartObserver() = default;
};
