// The start's first step for tests that drive the update on their own: ExInit reads
// init/init.json and the update gets its settings from it, as the boot hands them over.
#pragma once

#include <string>

namespace testing_support {

// What ExInit::init() returns; the settings are handed over either way. Main thread only.
bool ConfigureFromInit();

// Replaces the update's content key and keeps the rest of its settings.
void SetContentKey(const std::string& key);

}  // namespace testing_support
