// The SDK channel: requests to the SDK on the Java side, results routed back to callbacks on the
// main thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/core/ThreadSafety.h"

class ThirdSDK {
  public:
    using Callback = std::function<void(std::string)>;

    static ThirdSDK* Get();

    // Main thread. Stores `callback` as the one-shot entry of `name` (empty ones too), then calls
    // Java's CCInterface.Call(name, text). Throws Kiv::Exception when that method is missing.
    void call(std::string name, std::string text, Callback callback);
    // A non-empty callback becomes the kept callback of `name`; an empty one removes it.
    void setKeptCallbacks(std::string name, Callback callback);
    // Takes the one-shot entry of `name` out; empty when there is none.
    Callback popCallbacks(const std::string& name);
    // A copy of the kept callback of `name`; empty when there is none.
    Callback getKeptCallbacks(const std::string& name);

    ~ThirdSDK();

  private:
    ThirdSDK() = default;
    std::map<std::string, Callback> oneShot_ GUARDED_BY(mutex_);
    std::map<std::string, Callback> kept_ GUARDED_BY(mutex_);
    host::Mutex mutex_;
};
