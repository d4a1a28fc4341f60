#include "update/ExLuaSource.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "boot/ExInit.h"
#include "boot/StartObserver.h"
#include "kiv/Json.h"
#include "kiv/Log.h"
#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "platform/zip/ZipReader.h"
#include "update/ContentFormat.h"
#include "update/ExUtil.h"
#include "update/FreeSpace.h"
#include "update/Signature.h"

namespace {

void FailLine(int code) {
    Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5 error.............%d", code);
    ExUtil::Get()->logFetchFailure();
}

void Fail(int code, const ExLuaSource::Callback& callback) {
    FailLine(code);
    callback(false);
}

// A refused signed file fails its step as a missing body does, then names the file and the fault.
void Fail(int code, const ExLuaSource::Callback& callback, const std::string& url, const char* what) {
    Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5 error.............%d", code);
    ExSignature::FailureLine(url, what);
    callback(false);
}

bool Signed() {
    return !ExInit::Get()->contentKey.empty();
}

// With signed content the package must also have the SHA-256 the signed descriptor names.
bool Sha256Matches(const void* data, size_t size, const ExLuaSource::Descriptor& d) {
    return !Signed() || ExSignature::Sha256Hex(data, size) == d.sha256;
}

std::string WithoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Where an install stages its work, beside the script directory: everything that is not yet
// installed lives under one folder, so one removal leaves nothing stale behind.
struct Layout {
    explicit Layout(const std::string& dir)
        : live(WithoutSlash(dir)),
          stage(live + ".stage/"),
          scripts(stage + "scripts"),
          old(stage + "old"),
          package(stage + "package.zip"),
          good(live + ".good.zip"),
          state(live + ".state") {}
    std::string live;     // the script directory without its "/"
    std::string stage;    // the staging folder
    std::string scripts;  // the new script directory while it is unpacked
    std::string old;      // the previous script directory during the swap
    std::string package;  // the package to keep, until the swap is done
    std::string good;     // the last good package ("lua_rollback")
    std::string state;    // what the safe-update switches remember
};

// What "lua_rollback" and "lua_offline" remember between starts, in a small JSON file beside the
// kept package. Written only while one of them is on.
struct SafeState {
    std::string trial;       // digest installed and not yet reported ready
    std::string refused;     // digest rolled back, not installed while the descriptor names it
    std::string rolledBack;  // digest of the latest rollback
    std::string reason;      // and why it happened
    std::string verified;    // digest of the kept package, checked against the descriptor when kept
    // Whether the kept package was also checked against a signed descriptor (its sha256) when it
    // was kept; an offline start under a content key needs it.
    bool signatureVerified = false;
};

const char kTrial[] = "trial";
const char kRefused[] = "refused";
const char kRolledBack[] = "rolled_back";
const char kReason[] = "reason";
const char kVerified[] = "verified";
const char kSignature[] = "signature_verified";

SafeState LoadState(const Layout& at) {
    SafeState s;
    std::string text = host::Files::Get().readText(at.state);
    rapidjson::Document doc;
    Kiv::ParseJson(&doc, text.c_str());
    if (text.empty() || doc.HasParseError() || !doc.IsObject())
        return s;
    auto text_of = [&doc](const char* key, std::string& field) {
        auto it = doc.FindMember(key);
        if (it != doc.MemberEnd() && it->value.IsString())
            field = it->value.GetString();
    };
    text_of(kTrial, s.trial);
    text_of(kRefused, s.refused);
    text_of(kRolledBack, s.rolledBack);
    text_of(kReason, s.reason);
    text_of(kVerified, s.verified);
    auto it = doc.FindMember(kSignature);
    s.signatureVerified = it != doc.MemberEnd() && it->value.IsBool() && it->value.IsTrue();
    return s;
}

// A state that cannot be written only weakens the next start's choice: the worst case is a
// rollback missed or an offline start refused, so the failure is logged and the start goes on.
void SaveState(const Layout& at, const SafeState& s) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key(kTrial);
    w.String(s.trial.c_str());
    w.Key(kRefused);
    w.String(s.refused.c_str());
    w.Key(kRolledBack);
    w.String(s.rolledBack.c_str());
    w.Key(kReason);
    w.String(s.reason.c_str());
    w.Key(kVerified);
    w.String(s.verified.c_str());
    w.Key(kSignature);
    w.Bool(s.signatureVerified);
    w.EndObject();
    host::Files& files = host::Files::Get();
    if (!files.writeBytes(at.state, buffer.GetString(), buffer.GetSize())) {
        Kiv::Log::Error(KIV_TAG, "cannot record the script package state %s: %s", at.state.c_str(),
                        files.lastWriteError().c_str());
        return;
    }
    files.syncDirectory(FolderOf(at.state));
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
            Kiv::Log::Verbose(KIV_TAG, "unzip stopped: cannot write %s", dir.c_str());
            return Swap::Failed;
        }
    } else if (files.exists(at.live) && !files.removeFile(at.live)) {
        // A file of the folder's name would fail every start and every retry alike.
        Kiv::Log::Verbose(KIV_TAG, "unzip stopped: cannot write %s", dir.c_str());
        return Swap::Failed;
    }
    if (!files.rename(at.scripts, at.live)) {
        Kiv::Log::Verbose(KIV_TAG, "unzip stopped: cannot write %s", dir.c_str());
        if (aside && !files.rename(at.old, at.live))
            return Swap::OldAside;
        return Swap::Failed;
    }
    // The swap is the record that the new scripts are whole; the sync makes it outlast a power loss.
    files.syncDirectory(FolderOf(at.live));
    return Swap::Done;
}

struct Outcome {
    bool installed = false;
    bool kept = false;
};

// InstallStaged with a step that runs between the swap and the keeping of the package.
Outcome Install(host::ZipReader* archive, const std::string& dir, const std::string& keptPath,
                const char* package, size_t packageSize, const std::function<void()>& beforeKeep = nullptr) {
    Outcome out;
    if (!archive)
        return out;
    host::Files& files = host::Files::Get();
    const Layout at(dir);
    // A staging folder left by an earlier failure would mix into this one.
    if (!files.removeDirectory(at.stage) || !files.createDirectory(at.stage)) {
        Kiv::Log::Verbose(KIV_TAG, "unzip stopped: cannot write %s", dir.c_str());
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
Outcome InstallBytes(const void* data, size_t size, bool keep,
                     const std::function<void()>& beforeKeep = nullptr) {
    std::unique_ptr<host::ZipReader> archive = host::ZipReader::OpenFromBuffer(data, size);
    const ExInit* init = ExInit::Get();
    return Install(archive.get(), init->luaDir, init->luaZipPath,
                   keep ? static_cast<const char*>(data) : nullptr, size, beforeKeep);
}

bool SafeSwitches() {
    const ExInit* init = ExInit::Get();
    return init->luaRollback || init->luaOffline;
}

// Puts the last good package in place of the one on trial. False, with nothing changed, when there
// is no good package or it cannot be installed.
bool RollBackTrial(const Layout& at, SafeState& state, const std::string& reason) {
    host::Files& files = host::Files::Get();
    std::vector<uint8_t> good = files.readBytes(at.good);
    if (good.empty())
        return false;
    const std::string failed = state.trial;
    if (!InstallBytes(good.data(), good.size(), true).kept)
        return false;
    state.trial.clear();
    state.refused = failed;
    state.rolledBack = failed;
    state.reason = reason;
    state.verified = Kiv::MD5Util::Encode(good.data(), good.size());
    SaveState(at, state);
    Kiv::Log::Error(KIV_TAG, "rolled back the script package %s: %s", failed.c_str(), reason.c_str());
    if (StartObserver* o = StartObserver::Get())
        o->rolledBack(failed, reason);
    return true;
}

}  // namespace

ExLuaSource* ExLuaSource::Get() {
    static ExLuaSource* instance = new ExLuaSource();
    return instance;
}

ExLuaSource::Descriptor ExLuaSource::ParseDescriptor(const char* data, size_t size) {
    ExContent::Descriptor read;
    ExContent::DescriptorFault fault = ExContent::DescriptorFault::kNone;
    ExContent::ReadDescriptor(data, size, &read, &fault, nullptr);
    Descriptor d;
    switch (fault) {
        case ExContent::DescriptorFault::kNone:
            break;
        case ExContent::DescriptorFault::kEmpty:
            d.code = 1;
            return d;
        case ExContent::DescriptorFault::kNotJson:
            d.code = 2;
            return d;
        case ExContent::DescriptorFault::kNotObject:
        case ExContent::DescriptorFault::kNoMember:
            d.code = 3;
            return d;
        case ExContent::DescriptorFault::kEmptyDigest:
            d.code = 5;
            break;
    }
    d.zip = std::move(read.zip);
    d.md5 = std::move(read.md5);
    d.sha256 = std::move(read.sha256);
    return d;
}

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

void ExLuaSource::tryUpdate(Callback callback) {
    const ExInit* init = ExInit::Get();
    if (init->luaRollback) {
        // Still on trial at this start: the game died or was killed before it reported "ready".
        const Layout at(init->luaDir);
        SafeState state = LoadState(at);
        if (!state.trial.empty()) {
            if (ExUtil::Get()->getFileMD5(init->luaZipPath) == state.trial) {
                RollBackTrial(at, state, "not ready before restart");
            } else {
                // The package on trial never became the kept one (its install failed).
                state.trial.clear();
                SaveState(at, state);
            }
        }
    }
    std::string url = init->baseURL + init->luaConfig;
    Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5.............%s", url.c_str());
    // Only the digest the same server publishes vouches for the scripts; over plain http anyone on
    // the path can replace both.
    if (ExContent::SchemeOf(init->baseURL) == ExContent::Scheme::kHttp)
        Kiv::Log::Verbose(KIV_TAG,
                          "script package over plain http: downloaded scripts are not protected in transit");
    ExUtil::Get()->requestURL(url, [this, url, callback](const char* data, size_t size) {
        if (!Signed() || size == 0)
            return onDescriptor(data, size, callback);
        ExSignature::FetchAndVerify(url, std::string(data, size),
                                    [this, url, callback](ExSignature::Check check, const std::string& body) {
                                        if (check != ExSignature::Check::kOk)
                                            return Fail(1, callback, url, ExSignature::Describe(check));
                                        onDescriptor(body.data(), body.size(), callback);
                                    });
    });
}

void ExLuaSource::onDescriptor(const char* data, size_t size, const Callback& callback) {
    Descriptor d = ParseDescriptor(data, size);
    const ExInit* init = ExInit::Get();
    const Layout at(init->luaDir);
    host::Files& files = host::Files::Get();
    if (d.code != 0) {
        FailLine(d.code);
        // Only a server that cannot be reached lets the kept package stand in; one that answers
        // wrongly may be telling the device something it must not ignore.
        if (d.code == 1 && init->luaOffline) {
            std::vector<uint8_t> local = files.readBytes(init->luaZipPath);
            const std::string digest = local.empty() ? "" : Kiv::MD5Util::Encode(local.data(), local.size());
            // When a content key is set, the kept package must also have been verified by its
            // signature when it was kept.
            const SafeState state = LoadState(at);
            if (!digest.empty() && digest == state.verified && (!Signed() || state.signatureVerified)) {
                Kiv::Log::Verbose(KIV_TAG, "offline start with the kept script package %s", digest.c_str());
                if (StartObserver* o = StartObserver::Get())
                    o->offlineStart(digest);
                callback(InstallBytes(local.data(), local.size(), false).installed);
                return;
            }
        }
        callback(false);
        return;
    }

    // A start killed while keeping a package left its temporary file beside the kept one.
    const size_t slash = init->luaZipPath.rfind('/');
    if (slash != std::string::npos)
        files.removeStaleTemporaries(init->luaZipPath.substr(0, slash + 1));
    std::vector<uint8_t> local = files.readBytes(init->luaZipPath);
    if (init->luaRollback && !local.empty()) {
        SafeState state = LoadState(at);
        if (!state.refused.empty() && state.refused == d.md5) {
            Kiv::Log::Verbose(KIV_TAG, "script package %s was rolled back: the last good one stays",
                              d.md5.c_str());
            callback(InstallBytes(local.data(), local.size(), false).installed);
            return;
        }
        if (!state.refused.empty()) {
            state.refused.clear();
            SaveState(at, state);
        }
    }
    if (!local.empty()) {
        Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5.............");
        std::string digest = Kiv::MD5Util::Encode(local.data(), local.size());
        // A kept package that matches the MD5 alone is downloaded again under signed content.
        bool sameSha256 = Sha256Matches(local.data(), local.size(), d);
        if (digest == d.md5 && !sameSha256)
            ExSignature::FailureLine(init->luaZipPath, ExSignature::kSha256Differs);
        if (digest == d.md5 && sameSha256) {
            // A package kept before the switches were on is verified by this same comparison.
            if (SafeSwitches()) {
                SafeState state = LoadState(at);
                if (state.verified != digest || state.signatureVerified != Signed()) {
                    state.verified = digest;
                    state.signatureVerified = Signed();
                    SaveState(at, state);
                }
            }
            callback(InstallBytes(local.data(), local.size(), false).installed);
            Kiv::Log::Verbose(KIV_TAG, "local game.zip, same md5.");
            return;
        }
        Kiv::Log::Verbose(KIV_TAG, "local game.zip, different md5.(%s %s) download....", digest.c_str(),
                          d.md5.c_str());
    }
    std::string url = init->baseURL + d.zip;
    ExUtil::Get()->download(url, init->luaZipPath + ExContent::kPartialSuffix,
                            [this, d, url, callback](const char* body, size_t bodySize) {
                                onPackage(body, bodySize, d, url, callback);
                            });
}

void ExLuaSource::onPackage(const char* data, size_t size, const Descriptor& d, const std::string& url,
                            const Callback& callback) {
    if (!data || size == 0)
        return Fail(6, callback);
    if (Kiv::MD5Util::Encode(data, size) != d.md5)
        return Fail(6, callback);
    if (!Sha256Matches(data, size, d))
        return Fail(6, callback, url, ExSignature::kSha256Differs);
    // Nothing installed is touched when the package would not fit.
    if (ExFreeSpace::Room room = ExFreeSpace::Check(size); !room.enough) {
        ExFreeSpace::Report(ExInit::Get()->luaZipPath, room);
        callback(false);
        return;
    }
    const ExInit* init = ExInit::Get();
    if (!SafeSwitches()) {
        callback(InstallBytes(data, size, true).installed);
        return;
    }

    const Layout at(init->luaDir);
    const SafeState before = LoadState(at);
    SafeState state = before;
    std::function<void()> keepGood;
    if (init->luaRollback) {
        // The kept package is good unless it is itself still on trial or was refused.
        const std::string current = ExUtil::Get()->getFileMD5(init->luaZipPath);
        if (!current.empty() && current != before.trial && current != before.refused) {
            const std::string kept = init->luaZipPath;
            keepGood = [kept, at] { host::Files::Get().rename(kept, at.good); };
        }
        // On trial from before the swap, so a kill at any later moment is found at the next start.
        state.trial = d.md5;
        SaveState(at, state);
    }
    Outcome out = InstallBytes(data, size, true, keepGood);
    if (!out.installed) {
        SaveState(at, before);
        callback(false);
        return;
    }
    if (out.kept) {
        state.verified = d.md5;
        state.signatureVerified = Signed();
    }
    SaveState(at, state);
    callback(true);
}

void ExLuaSource::markReady() {
    const ExInit* init = ExInit::Get();
    if (!init->luaRollback || init->luaDir.empty())
        return;
    const Layout at(init->luaDir);
    SafeState state = LoadState(at);
    if (state.trial.empty())
        return;
    state.trial.clear();
    SaveState(at, state);
}

bool ExLuaSource::rollBack(const std::string& reason) {
    const ExInit* init = ExInit::Get();
    if (!init->luaRollback || !init->luaHot)
        return false;
    const Layout at(init->luaDir);
    SafeState state = LoadState(at);
    if (state.trial.empty() || ExUtil::Get()->getFileMD5(init->luaZipPath) != state.trial)
        return false;
    return RollBackTrial(at, state, reason);
}

std::pair<std::string, std::string> ExLuaSource::lastRollback() const {
    const ExInit* init = ExInit::Get();
    if (init->luaDir.empty())
        return {};
    SafeState state = LoadState(Layout(init->luaDir));
    return {state.rolledBack, state.reason};
}
