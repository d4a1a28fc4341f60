// Any catalogue text is accepted or refused without failing; a refused one builds nothing, and an
// accepted one names only directories inside the resource root and games that index them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "boot/ExInit.h"
#include "platform/files/Files.h"
#include "support/hooks/TestHooks.h"
#include "update/ContentFormat.h"
#include "update/ExResource.h"
#include "update/ExResourceDir.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    host::TestHooks::SetLogEcho(false);
    std::string folder = (std::filesystem::temp_directory_path() / "exshell-fuzz-XXXXXX").string();
    if (mkdtemp(folder.data()))
        host::Files::Get().setWritablePath(folder);
    ExInit::Get()->init();  // only the paths matter here
    update::Configure(ExInit::Get()->updateSettings());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExResource* res = ExResource::Get();
    bool accepted = res->initWithData(std::string(reinterpret_cast<const char*>(data), size));
    if (!accepted && (res->directoryCount() != 0 || res->gameCount() != 0 || !res->resourceURL().empty()))
        std::abort();
    if (accepted && res->resourceURL().empty())
        std::abort();
    for (size_t i = 0; i < res->directoryCount(); ++i) {
        if (!content_format::IsInsideName(res->directory(i)->name()))
            std::abort();
    }
    for (size_t g = 0; g < res->gameCount(); ++g) {
        const ExResource::GameData& game = res->game(g);
        for (int d : game.directories) {
            if (d < 0 || static_cast<size_t>(d) >= res->directoryCount())
                std::abort();
        }
        if (game.complete != (game.directories.empty() ? 1 : 0))
            std::abort();
        // No directory has a list yet, so every game counts as complete.
        if (res->getGamePercent(static_cast<int>(g)) != 100)
            std::abort();
    }
    host::TestHooks::ResetResourceCatalogue();
    return 0;
}
