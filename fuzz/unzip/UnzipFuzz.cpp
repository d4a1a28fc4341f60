// Unpacking arbitrary bytes never crashes and never writes outside the target folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/zip/ZipReader.h"
#include "support/hooks/TestHooks.h"
#include "update/ExUtil.h"

namespace fs = std::filesystem;

namespace {

// The target sits a few folders deep, so a name that climbs out of it lands where it is seen.
struct Folders {
    std::string root;
    std::string target;
    Folders() {
        std::string pattern = (fs::temp_directory_path() / "exshell-fuzz-unzip-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern + "/";
        target = root + "a/b/c/target/";
        fs::create_directories(target);
        host::TestHooks::SetLogEcho(false);
    }
    ~Folders() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Nothing beside the chain of folders that leads to the target.
void CheckOnlyTheTarget(const std::string& root) {
    std::string dir = root;
    for (const char* step : {"a", "b", "c", "target"}) {
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            ++entries;
            if (e.path().filename() != step || !e.is_directory())
                std::abort();
        }
        if (entries != 1)
            std::abort();
        dir += std::string(step) + "/";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folders folders;
    auto archive = host::ZipReader::OpenFromBuffer(data, size);
    ExUtil::Get()->unzip(archive.get(), folders.target);
    // Without an archive nothing is touched, so there is nothing to check or clean.
    if (!archive)
        return 0;
    CheckOnlyTheTarget(folders.root);
    size_t names = 0;
    for (std::string n = archive->firstName(); !n.empty(); n = archive->nextName())
        ++names;
    if (names > archive->entryCount())
        std::abort();
    std::error_code ec;
    fs::remove_all(folders.target, ec);
    fs::create_directories(folders.target);
    return 0;
}
