// Running Lua chunks on the script engine's state from tests.
#pragma once

#include <string>

namespace testing_support {

// Runs a chunk on the engine's state and returns its first result as text ("nil" for nil, the
// bytes of a string including zero bytes); a Lua error fails the test and gives "<error>". The
// Lua stack is left as it was.
std::string RunLua(const std::string& code);

}  // namespace testing_support
