// Reading a published tree the way a device does: the script package is found through the
// descriptor, since its file name carries its digest. Any thread; plain functions.
#pragma once

#include <string>

namespace testing_support {

// The package a descriptor's text names (its "zip" member), or "" when it names none.
std::string PackageIn(const std::string& descriptor);

// The package named by the descriptor `descriptor` inside `versionFolder` (which ends in "/"), or
// "" when the descriptor is missing or names none.
std::string PublishedPackage(const std::string& versionFolder,
                             const std::string& descriptor = "lua_config.json");

}  // namespace testing_support
