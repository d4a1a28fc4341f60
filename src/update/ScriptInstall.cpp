#include "update/ScriptInstall.h"

#include <cerrno>
#include <memory>
#include <system_error>

#include "kiv/Log.h"
#include "platform/files/Files.h"
#include "platform/zip/ZipReader.h"
#include "update/ExLuaSource.h"
#include "update/ExUtil.h"
#include "update/UpdateSettings.h"

namespace script_package {

namespace {

std::string WithoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

void CannotKeep(const std::string& path, const std::string& reason) {
    Kiv::Log::Error(KIV_TAG, "cannot keep the script package %s: %s", path.c_str(), reason.c_str());
}

enum class Swap { Done, Failed, OldAside };

// Moves the unpacked folder into place. OldAside: neither rename back nor forward went through,
// so the previous scripts wait in the staging folder for the next start's tidy.
Swap SwapIn(const Layout& at, const std::string& dir) {
    host::Files& files = host::Files::Get();
    bool aside = false;
    if (files.isDirectory(at.live)) {
        aside = files.rename(at.live, at.old);
        if (!aside) {
            Kiv::Log::Error(KIV_TAG, "unzip stopped: cannot write %s", dir.c_str());
            return Swap::Failed;
        }
    } else if (files.exists(at.live) && !files.removeFile(at.live)) {
        // A file of the folder's name would fail every start and every retry alike.
        Kiv::Log::Error(KIV_TAG, "unzip stopped: cannot write %s", dir.c_str());
        return Swap::Failed;
    }
    if (!files.rename(at.scripts, at.live)) {
        Kiv::Log::Error(KIV_TAG, "unzip stopped: cannot write %s", dir.c_str());
        if (aside && !files.rename(at.old, at.live))
            return Swap::OldAside;
        return Swap::Failed;
    }
    // The swap is the record that the new scripts are whole; the sync makes it outlast a power loss.
    files.syncDirectory(FolderOf(at.live));
    return Swap::Done;
}

}  // namespace

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

Layout::Layout(const std::string& dir)
    : live(WithoutSlash(dir)),
      stage(live + ".stage/"),
      scripts(stage + "scripts"),
      old(stage + "old"),
      package(stage + "package.zip"),
      good(live + ".good.zip"),
      state(live + ".state") {}

// InstallStaged with a step that runs between the swap and the keeping of the package.
Outcome Install(host::ZipReader* archive, const std::string& dir, const std::string& keptPath,
                const char* package, size_t packageSize, const std::function<void()>& beforeKeep) {
    Outcome out;
    if (!archive)
        return out;
    host::Files& files = host::Files::Get();
    const Layout at(dir);
    // A staging folder left by an earlier failure would mix into this one.
    if (!files.removeDirectory(at.stage) || !files.createDirectory(at.stage)) {
        Kiv::Log::Error(KIV_TAG, "unzip stopped: cannot write %s", dir.c_str());
        return out;
    }
    bool keep = package != nullptr;
    if (keep && !files.writeBytes(at.package, package, packageSize)) {
        CannotKeep(keptPath, files.lastWriteError());
        keep = false;
    }
    // The log names the files where they will be once installed.
    Swap swap = Swap::Failed;
    if (!ExUtil::Get()->unzip(archive, at.scripts + "/", dir)) {
        // The durability barrier: the staged scripts were written without a sync of their own and
        // reach the disk before the swap makes them the scripts (the staged package is synced).
        files.syncFileSystem(at.stage);
        swap = SwapIn(at, dir);
    }
    out.installed = swap == Swap::Done;
    if (out.installed && keep) {
        if (beforeKeep)
            beforeKeep();
        out.kept = files.rename(at.package, keptPath);
        if (out.kept) {
            // The rename is the record that the package is whole; without the folder's sync a
            // power loss could undo it.
            files.syncDirectory(FolderOf(keptPath));
        } else {
            CannotKeep(keptPath, std::error_code(errno, std::generic_category()).message());
        }
    }
    if (swap != Swap::OldAside)
        files.removeDirectory(at.stage);
    return out;
}

// The package is held in memory; true when the script directory now holds all of it.
Outcome InstallBytes(const void* data, size_t size, bool keep, const std::function<void()>& beforeKeep) {
    std::unique_ptr<host::ZipReader> archive = host::ZipReader::OpenFromBuffer(data, size);
    const update::Settings& settings = update::CurrentSettings();
    return Install(archive.get(), settings.luaDir, settings.luaZipPath,
                   keep ? static_cast<const char*>(data) : nullptr, size, beforeKeep);
}

}  // namespace script_package

using script_package::Install;
using script_package::Layout;

bool ExLuaSource::InstallStaged(host::ZipReader* archive, const std::string& dir, const std::string& keptPath,
                                const char* package, size_t packageSize) {
    return Install(archive, dir, keptPath, package, packageSize).installed;
}

void ExLuaSource::TidyInterruptedInstall(const std::string& dir) {
    host::Files& files = host::Files::Get();
    const Layout at(dir);
    if (!files.isDirectory(at.stage))
        return;
    // Killed between the two renames of the swap: the previous scripts go back, since the kept
    // package is still theirs.
    if (!files.isDirectory(at.live) && !files.exists(at.live) && files.isDirectory(at.old) &&
        !files.rename(at.old, at.live))
        return;
    files.removeDirectory(at.stage);
}
