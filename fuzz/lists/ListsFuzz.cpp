// Any "lists" text is read without failing: its own version is accepted and another refused with
// nothing appended, and every item is a whole token pair that stays inside the folder.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "update/ContentFormat.h"
#include "update/ExResourceDir.h"

namespace {
bool HasSpace(const std::string& s) {
    for (unsigned char c : s) {
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            return true;
    }
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const char* data = reinterpret_cast<const char*>(bytes);
    int version = content_format::LeadingInt(data, size);
    std::vector<ExResourceDir::Item> items;
    if (!ExResourceDir::ParseLists(data, size, version, &items))
        std::abort();
    size_t bytesInItems = 0;
    for (const auto& item : items) {
        if (item.name.empty() || item.md5.empty() || HasSpace(item.name) || HasSpace(item.md5))
            std::abort();
        if (!content_format::IsInsideName(item.name) || item.valid != 0)
            std::abort();
        bytesInItems += item.name.size() + item.md5.size() + 2;
    }
    if (bytesInItems > size + 1)
        std::abort();
    std::vector<ExResourceDir::Item> none;
    int other = version == INT_MAX ? version - 1 : version + 1;
    if (ExResourceDir::ParseLists(data, size, other, &none) || !none.empty())
        std::abort();
    return 0;
}
