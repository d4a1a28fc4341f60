// The script package update: fetches the content server's descriptor, reuses or downloads the
// package it names and unpacks it into the script directory. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

class ExLuaSource {
  public:
    using Callback = std::function<void(bool success)>;

    // What the descriptor body says: code 0 with both texts, or the failure code 1, 2, 3 or 5.
    struct Descriptor {
        int code = 0;
        std::string zip;
        std::string md5;
        std::string sha256;  // "" unless the descriptor has a text "sha256"
    };

    static ExLuaSource* Get();

    // Returns at once. `callback` (not empty) runs exactly once, later, on the main thread: true
    // when the script directory was refilled from a package with the published digest.
    void tryUpdate(Callback callback);

    // Reads a descriptor body (null or empty allowed). Pure; any thread.
    static Descriptor ParseDescriptor(const char* data, size_t size);

  private:
    ExLuaSource() = default;
    void onDescriptor(const char* data, size_t size, const Callback& callback);
    void onPackage(const char* data, size_t size, const Descriptor& d, const std::string& url,
                   const Callback& callback);
};
