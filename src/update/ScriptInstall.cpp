#include "update/ScriptInstall.h"

#include <cerrno>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "kiv/Log.h"
#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "platform/zip/ZipReader.h"
#include "update/ExLuaSource.h"
#include "update/ExUtil.h"
#include "update/ScriptManifest.h"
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

// The package to keep, written into the staging folder from memory or, piece by piece, from its
// file. False with lastWriteError telling why.
bool StagePackage(const std::string& path, const char* package, size_t size, const std::string& file) {
    host::Files& files = host::Files::Get();
    if (file.empty())
        return files.writeBytes(path, package, size);
    return files.writePieces(path, [&files, &file](const host::Files::PieceWriter& write) {
        return files.readPieces(file, [&write](const uint8_t* data, size_t n) { return write(data, n); });
    });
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
    // Not flushed: the folder is rebuilt from the kept package, which is, at every start.
    return Swap::Done;
}

// After the swap the previous scripts leave the staging folder under a name of their own and are
// removed on a worker thread, so the start does not wait for thousands of unlinks. A removal the
// process did not live to finish is found by that name at the next start.
void RemoveOldLater(const Layout& at) {
    host::Files& files = host::Files::Get();
    if (!files.isDirectory(at.old))
        return;
    // A name no earlier removal of this or another process still uses.
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string aside = at.removing + std::to_string(random());
        if (!files.exists(aside) && !files.isDirectory(aside) && files.rename(at.old, aside)) {
            files.removeDirectoryLater(aside);
            return;
        }
    }
    // Left in the staging folder, it goes with it.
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
      removing(live + ".old-"),
      package(stage + "package.zip"),
      good(live + ".good.zip"),
      state(live + ".state"),
      manifest(live + ".unpacked") {}

// InstallStaged with a step that runs between the swap and the keeping of the package.
Outcome Install(host::ZipReader* archive, const std::string& dir, const std::string& keptPath,
                const char* package, size_t packageSize, const std::function<void()>& beforeKeep,
                const std::string& manifestDigest, const std::string& packageFile) {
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
    // Gone before the folder changes, so it never vouches for a folder half rebuilt.
    DropManifest(at);
    bool keep = package != nullptr || !packageFile.empty();
    if (keep && !StagePackage(at.package, package, packageSize, packageFile)) {
        CannotKeep(keptPath, files.lastWriteError());
        keep = false;
    }
    // The log names the files where they will be once installed.
    Swap swap = Swap::Failed;
    if (!ExUtil::Get()->unzip(archive, at.scripts + "/", dir))
        swap = SwapIn(at, dir);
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
    if (out.installed && !manifestDigest.empty())
        WriteManifest(at, manifestDigest);
    if (swap == Swap::Done)
        RemoveOldLater(at);
    if (swap != Swap::OldAside)
        files.removeDirectory(at.stage);
    return out;
}

// The package is held in memory; true when the script directory now holds all of it.
Outcome InstallBytes(const void* data, size_t size, bool keep, const std::function<void()>& beforeKeep) {
    std::unique_ptr<host::ZipReader> archive = host::ZipReader::OpenFromBuffer(data, size);
    const update::Settings& settings = update::CurrentSettings();
    const std::string digest = settings.luaKeepUnpacked ? Kiv::MD5Util::Encode(data, size) : std::string();
    return Install(archive.get(), settings.luaDir, settings.luaZipPath,
                   keep ? static_cast<const char*>(data) : nullptr, size, beforeKeep, digest);
}

Outcome InstallDownloaded(const std::string& path, const std::string& digest,
                          const std::function<void()>& beforeKeep) {
    std::unique_ptr<host::ZipReader> archive = host::ZipReader::OpenFile(path);
    const update::Settings& settings = update::CurrentSettings();
    return Install(archive.get(), settings.luaDir, settings.luaZipPath, nullptr, 0, beforeKeep,
                   settings.luaKeepUnpacked ? digest : std::string(), path);
}

Outcome InstallFile(const std::string& path, const std::string& digest) {
    std::unique_ptr<host::ZipReader> archive = host::ZipReader::OpenFile(host::Files::Get().fullPath(path));
    const update::Settings& settings = update::CurrentSettings();
    return Install(archive.get(), settings.luaDir, settings.luaZipPath, nullptr, 0, nullptr,
                   settings.luaKeepUnpacked ? digest : std::string());
}

bool InstallKept(const std::string& digest) {
    const update::Settings& settings = update::CurrentSettings();
    if (settings.luaKeepUnpacked && ManifestMatches(Layout(settings.luaDir), digest)) {
        Kiv::Log::Verbose(KIV_TAG, "script folder %s still holds the kept package %s",
                          settings.luaDir.c_str(), digest.c_str());
        return true;
    }
    return InstallFile(settings.luaZipPath, digest).installed;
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
    // Previous scripts whose removal an earlier process did not finish.
    const size_t slash = at.removing.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : at.removing.substr(0, slash + 1);
    const std::string prefix = slash == std::string::npos ? at.removing : at.removing.substr(slash + 1);
    std::vector<std::string> names;
    if (files.listDirectory(folder, &names)) {
        for (const std::string& name : names) {
            if (name.size() > prefix.size() + 1 && name.back() == '/' &&
                name.compare(0, prefix.size(), prefix) == 0)
                files.removeDirectoryLater(folder + name.substr(0, name.size() - 1));
        }
    }
    if (!files.isDirectory(at.stage))
        return;
    // Killed between the two renames of the swap: the previous scripts go back, since the kept
    // package is still theirs.
    if (!files.isDirectory(at.live) && !files.exists(at.live) && files.isDirectory(at.old) &&
        !files.rename(at.old, at.live))
        return;
    files.removeDirectory(at.stage);
}
