#include "kiv/ToString.h"

#include <cstdio>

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

}  // namespace Kiv
