#include "kiv/ToString.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace Kiv {

template <>
std::string ToString<int>(int value) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%d", value);
    return std::string(buf, static_cast<size_t>(n));
}

template <>
std::string ToString<float>(float value) {
    // printf's %g is locale-independent in the "C" locale, which the host never changes; the
    // decimal point must always be '.'.
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%g", static_cast<double>(value));
    return std::string(buf, static_cast<size_t>(n));
}

int ReadInt(const std::string& text) {
    // strtol reads the same form; a long that overflows is already at its own limit.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace Kiv
