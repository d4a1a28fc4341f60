// Number-to-text as a default-configured output stream writes it. Only int and float exist.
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

}  // namespace Kiv
