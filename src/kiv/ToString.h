// Number-to-text as a default-configured output stream writes it (only int and float exist), and
// text-to-int as such an input stream reads it. Pure functions, any thread.
#pragma once

#include <string>

namespace Kiv {

template <typename T>
std::string ToString(T value);

template <>
std::string ToString<int>(int value);
// Widened to double and written with 6 significant digits ("%g").
template <>
std::string ToString<float>(float value);

// The int at the start of `text`: white space skipped, an optional sign, decimal digits. Out of
// range it is the nearest limit; 0 when no number starts the text. Never fails.
int ReadInt(const std::string& text);

}  // namespace Kiv
