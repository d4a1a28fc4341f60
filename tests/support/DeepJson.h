// Deeply nested JSON texts, for the tests of every reader of JSON from a file or the network.
// Header only: each test program that includes it builds its own texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

// Far past the depth at which a recursive parse exhausts an 8 MiB stack (about 9,000 levels).
constexpr size_t kDeepNesting = 100000;

struct DeepText {
    const char* what;
    bool closed;    // complete JSON (refused, if at all, by the reader's own checks)
    bool isObject;  // the root is an object whose only member is named by the key
    std::string text;
};

// Arrays and objects of `key`, left open and closed; the closed objects end in the number 1.
inline std::vector<DeepText> DeepTexts(const std::string& key, size_t depth = kDeepNesting) {
    std::string member = "{\"" + key + "\":";
    std::string openObjects;
    openObjects.reserve(member.size() * depth);
    for (size_t i = 0; i < depth; ++i)
        openObjects += member;
    return {
        {"arrays left open", false, false, std::string(depth, '[')},
        {"arrays closed", true, false, std::string(depth, '[') + std::string(depth, ']')},
        {"objects left open", false, true, openObjects},
        {"objects closed", true, true, openObjects + "1" + std::string(depth, '}')},
    };
}

}  // namespace testing_support
