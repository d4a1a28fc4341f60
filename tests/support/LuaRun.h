// Running Lua chunks on the script engine's state from tests.
#pragma once

#include <string>

namespace testing_support {

// Runs a chunk (named "test" in error texts) in protected mode on the engine's state and returns
// its first result as text: "nil" for nil or no result, the bytes of a string or number (zero bytes
// included), the type name of any other value. A Lua error gives "error: " and the error text;
// it does not fail the test by itself. The Lua stack is left as it was. Main thread.
std::string RunLua(const std::string& code);

// The value of a Lua expression through RunLua, as a number (NaN when it is not one). Main thread.
double LuaNumber(const std::string& expression);

}  // namespace testing_support
