// The release page `exshell serve --reports` serves: plain HTML and a little script, the data
// written into the page itself, so it fetches nothing (no framework, no network). Pure.
#pragma once

#include <string>

namespace exshell {

// The page for a history as ReleasesJson writes it.
std::string ReleasePage(const std::string& releasesJson);

}  // namespace exshell
