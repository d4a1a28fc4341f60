// Any manifest text is read without failing: what it accepts is sorted, inside the script folder
// and written back to the same bytes; any bytes expand to exactly the size asked, or not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "update/ContentFormat.h"
#include "update/FileManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const char* data = reinterpret_cast<const char*>(bytes);
    std::vector<file_manifest::Entry> entries;
    std::string why;
    if (file_manifest::ReadManifest(data, size, &entries, &why)) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            if (!content_format::IsInsideName(e.path) || !file_manifest::IsSha256(e.sha256) ||
                (i > 0 && !(entries[i - 1].path < e.path)))
                std::abort();
        }
        if (file_manifest::WriteManifest(entries) != std::string(data, size))
            std::abort();
    } else if (why.empty()) {
        std::abort();
    }
    // The first byte picks the size the stored form must expand to.
    const uint64_t want = size > 0 ? bytes[0] * 37u : 0;
    std::string out;
    if (file_manifest::Expand(data, size, want, &out, &why) ? out.size() != want : !out.empty())
        std::abort();
    return 0;
}
