// Placeholder until the platform bridge lands: keeps the callback maps, sends nothing to Java.
#include "interface/ThirdAnd.h"

#include "bridge/ExLuaC.h"

ThirdSDK* ThirdSDK::Get() {
    static ThirdSDK instance;
    return &instance;
}

ThirdSDK::~ThirdSDK() = default;

void ThirdSDK::call(std::string name, std::string, Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    oneShot_[name] = std::move(callback);
}

void ThirdSDK::setKeptCallbacks(std::string name, Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback)
        kept_[name] = std::move(callback);
    else
        kept_.erase(name);
}

ThirdSDK::Callback ThirdSDK::popCallbacks(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = oneShot_.find(name);
    if (it == oneShot_.end()) return {};
    Callback cb = std::move(it->second);
    oneShot_.erase(it);
    return cb;
}

ThirdSDK::Callback ThirdSDK::getKeptCallbacks(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kept_.find(name);
    return it == kept_.end() ? Callback{} : it->second;
}

std::string ThirdSDK::OnLuaSDKCall(const std::vector<std::string>& fields) {
    if (fields.size() >= 2) Get()->call("@lua", ExLuaC::packCLMsg(fields), {});
    return "";
}
