// The update flow of ExLuaSource: the descriptor, the choice between the kept package and a
// download, and the checks of a downloaded package. The staged install is in ScriptInstall.cpp,
// the rollback and offline state in ScriptState.cpp.
#include "update/ExLuaSource.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/Log.h"
#include "kiv/ShellLevel.h"
#include "platform/files/Files.h"
#include "platform/zip/ZipReader.h"
#include "update/ContentFormat.h"
#include "update/ExUtil.h"
#include "update/FieldReport.h"
#include "update/FreeSpace.h"
#include "update/Freshness.h"
#include "update/ReleaseChoice.h"
#include "update/ScriptFiles.h"
#include "update/ScriptState.h"
#include "update/Signature.h"
#include "update/UpdateSettings.h"

namespace {

void FailLine(int code) {
    Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5 error.............%d", code);
    ExUtil::Get()->logFetchFailure();
}

void Fail(int code, const ExLuaSource::Callback& callback) {
    FailLine(code);
    callback(false);
}

// A refused file fails its step as a missing body does, then names the file and the fault.
void RefusedLines(int code, const std::string& url, const char* what) {
    Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5 error.............%d", code);
    content_signature::FailureLine(url, what);
}

void Fail(int code, const ExLuaSource::Callback& callback, const std::string& url, const char* what) {
    RefusedLines(code, url, what);
    callback(false);
}

std::string DeviceId() {
    return ExUtil::Get()->getDeviceID();
}

// `installed`, noting the digest the scripts now come from when it is true.
bool Filled(bool installed, const std::string& digest) {
    if (installed)
        script_package::NoteFilled(digest);
    return installed;
}

bool Signed() {
    return !update::CurrentSettings().contentKey.empty();
}

// The signed descriptor's freshness, and the catalogue it binds for the resource step. A body that
// does not read as a descriptor passes here and fails in onDescriptor with its own code.
bool AcceptDescriptor(const std::string& url, const std::string& key, const std::string& body,
                      std::string* why) {
    content_format::Descriptor d;
    if (!content_format::ReadDescriptor(body.data(), body.size(), &d, nullptr, nullptr))
        return true;
    if (!content_freshness::Accept(url, key, body, d.fresh, why))
        return false;
    content_freshness::SetBoundCatalogue(d.catalogueSha256);
    return true;
}

// A signed release that needs a newer shell is not taken: the device starts with the package it
// keeps, or, holding none, fails the step as it always has.
void KeepForShell(int minShell, const std::string& release, const ExLuaSource::Callback& callback) {
    const update::Settings& settings = update::CurrentSettings();
    Kiv::Log::Warning(KIV_TAG, "%s needs shell level %d, this shell is level %d: the release is not taken",
                      settings.luaConfig.c_str(), minShell, shell_api::kLevel);
    field_report::Record(field_report::Outcome::kRefused, release,
                         "needs shell level " + std::to_string(minShell));
    if (script_files::HoldsFiles()) {
        callback(script_files::KeepInstalled());
        return;
    }
    std::string digest;
    if (!ExUtil::FileDigests(settings.luaZipPath, &digest)) {
        callback(false);
        return;
    }
    callback(Filled(script_package::InstallKept(digest), digest));
}

// With "lua_offline", after the descriptor's failure 1 (nothing arrived, or its signature was
// refused): installs the kept package when the state vouches for it. True when it is installed.
bool StartOffline() {
    const update::Settings& settings = update::CurrentSettings();
    if (!settings.luaOffline)
        return false;
    // A tree installed by the file stands in as a kept package does.
    if (script_files::HoldsFiles())
        return script_files::OfflineStart();
    const std::string digest = ExUtil::Get()->getFileMD5(settings.luaZipPath);
    // When a content key is set, the kept package must also have been verified by its signature
    // when it was kept.
    if (!script_package::Vouches(script_package::LoadState(script_package::Layout(settings.luaDir)), digest,
                                 Signed()))
        return false;
    Kiv::Log::Warning(KIV_TAG, "offline start with the kept script package %s", digest.c_str());
    if (update::StartEvents* o = update::CurrentStartEvents())
        o->offlineStart(digest);
    field_report::Record(field_report::Outcome::kOfflineStart, digest, "");
    return Filled(script_package::InstallKept(digest), digest);
}

}  // namespace

using script_package::FinishInterrupted;
using script_package::InstallDownloaded;
using script_package::InstallFile;
using script_package::InstallKept;
using script_package::Layout;
using script_package::LoadState;
using script_package::Outcome;
using script_package::SafeState;
using script_package::SafeSwitches;
using script_package::SaveState;

ExLuaSource* ExLuaSource::Get() {
    static ExLuaSource* instance = new ExLuaSource();
    return instance;
}

ExLuaSource::Descriptor ExLuaSource::ParseDescriptor(const char* data, size_t size) {
    content_format::Descriptor read;
    content_format::DescriptorFault fault = content_format::DescriptorFault::kNone;
    content_format::ReadDescriptor(data, size, &read, &fault, nullptr);
    Descriptor d;
    switch (fault) {
        case content_format::DescriptorFault::kNone:
            break;
        case content_format::DescriptorFault::kEmpty:
            d.code = 1;
            return d;
        case content_format::DescriptorFault::kNotJson:
            d.code = 2;
            return d;
        case content_format::DescriptorFault::kNotObject:
        case content_format::DescriptorFault::kNoMember:
            d.code = 3;
            return d;
        case content_format::DescriptorFault::kEmptyDigest:
            d.code = 5;
            break;
    }
    d.zip = std::move(read.zip);
    d.md5 = std::move(read.md5);
    d.sha256 = std::move(read.sha256);
    d.minShell = read.minShell;
    d.size = read.size;
    d.unpacked = read.unpacked;
    d.files = std::move(read.files);
    return d;
}

void ExLuaSource::tryUpdate(Callback callback) {
    const update::Settings& settings = update::CurrentSettings();
    if (settings.luaRollback && !script_files::CheckTrialAtStart()) {
        // Still on trial at this start: the game died or was killed before it reported "ready".
        const Layout at(settings.luaDir);
        SafeState state = LoadState(at);
        FinishInterrupted(at, state);
        if (!state.trial.empty()) {
            if (ExUtil::Get()->getFileMD5(settings.luaZipPath) == state.trial) {
                RollBackTrial(at, state, "not ready before restart");
            } else {
                // The package on trial never became the kept one (its install failed).
                state.trial.clear();
                SaveState(at, state);
            }
        }
    }
    // Only a descriptor accepted at this start binds the catalogue.
    content_freshness::SetBoundCatalogue("");
    std::string url = settings.baseURL + settings.luaConfig;
    Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5.............%s", url.c_str());
    // Only the digest the same server publishes vouches for the scripts; over plain http anyone on
    // the path can replace both.
    if (content_format::SchemeOf(settings.baseURL) == content_format::Scheme::kHttp)
        Kiv::Log::Warning(KIV_TAG,
                          "script package over plain http: downloaded scripts are not protected in transit");
    // The descriptor, its signature and the package share one deadline when one is set.
    ExUtil::Get()->withDeadline(ExUtil::StepDeadline(), [&] {
        ExUtil::Get()->requestURL(url, [this, url, callback](const char* data, size_t size) {
            if (!Signed() || size == 0)
                return onDescriptor(data, size, callback);
            content_signature::FetchAndVerifyKey(
                url, std::string(data, size),
                [this, url, callback](content_signature::Check check, const std::string& body,
                                      const std::string& key) {
                    // Failure 1, as a descriptor that never arrived, for the offline start too.
                    if (check != content_signature::Check::kOk) {
                        RefusedLines(1, url, content_signature::Describe(check));
                        callback(StartOffline());
                        return;
                    }
                    std::string why;
                    if (AcceptDescriptor(url, key, body, &why))
                        return onDescriptor(body.data(), body.size(), callback);
                    // A stale descriptor keeps what the device has, as one that never came does.
                    RefusedLines(1, url, why.c_str());
                    onDescriptor(nullptr, 0, callback, true);
                });
        });
    });
}

void ExLuaSource::onDescriptor(const char* data, size_t size, const Callback& callback, bool refused) {
    const update::Settings& settings = update::CurrentSettings();
    // A device outside a staged rollout reads the previous release the descriptor carries.
    const std::string chosen = release_choice::Choose(data, size, settings.luaConfig, DeviceId);
    if (Signed() && !refused && data && std::string(data, size) != chosen) {
        // Outside: the catalogue of the previous release is bound by the previous descriptor.
        content_format::Descriptor previous;
        if (content_format::ReadDescriptor(chosen.data(), chosen.size(), &previous, nullptr, nullptr))
            content_freshness::SetBoundCatalogue(content_freshness::BoundCatalogue(),
                                                 previous.catalogueSha256);
    }
    Descriptor d = ParseDescriptor(chosen.data(), chosen.size());
    const Layout at(settings.luaDir);
    host::Files& files = host::Files::Get();
    if (script_files::Takes(d, callback))
        return;
    if (d.code != 0) {
        if (!refused)
            FailLine(d.code);
        // Only a server that cannot be reached lets the kept package stand in; one that answers
        // wrongly may be telling the device something it must not ignore.
        callback(d.code == 1 && StartOffline());
        return;
    }
    if (Signed() && d.minShell > shell_api::kLevel)
        return KeepForShell(d.minShell, d.md5, callback);

    // A start killed while keeping a package left its temporary file beside the kept one.
    const size_t slash = settings.luaZipPath.rfind('/');
    if (slash != std::string::npos)
        files.removeStaleTemporaries(settings.luaZipPath.substr(0, slash + 1));
    ExUtil::Get()->removeStaleBodies(settings.luaZipPath + content_format::kPartialSuffix);
    // Read piece by piece, so a large package never sits in memory whole.
    std::string digest;
    std::string sha256;
    const bool haveLocal = ExUtil::FileDigests(settings.luaZipPath, &digest, Signed() ? &sha256 : nullptr);
    if (settings.luaRollback && haveLocal) {
        SafeState state = LoadState(at);
        if (!state.refused.empty() && state.refused == d.md5) {
            Kiv::Log::Warning(KIV_TAG, "script package %s was rolled back: the last good one stays",
                              d.md5.c_str());
            callback(Filled(InstallFile(settings.luaZipPath, digest).installed, digest));
            return;
        }
        if (!state.refused.empty()) {
            state.refused.clear();
            SaveState(at, state);
        }
    }
    if (haveLocal) {
        Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5.............");
        // A kept package that matches the MD5 alone is downloaded again under signed content.
        bool sameSha256 = !Signed() || sha256 == d.sha256;
        if (digest == d.md5 && !sameSha256)
            content_signature::FailureLine(settings.luaZipPath, content_signature::kSha256Differs);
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
            callback(Filled(InstallKept(digest), digest));
            Kiv::Log::Verbose(KIV_TAG, "local game.zip, same md5.");
            return;
        }
        Kiv::Log::Verbose(KIV_TAG, "local game.zip, different md5.(%s %s) download....", digest.c_str(),
                          d.md5.c_str());
    }
    std::string url = settings.baseURL + d.zip;
    ExUtil::Get()->downloadToFile(
        url, settings.luaZipPath + content_format::kPartialSuffix,
        [this, d, url, callback](const std::string& path, size_t size) {
            onPackage(path, size, d, url, callback);
        },
        Signed() ? d.size : 0);
}

void ExLuaSource::onPackage(const std::string& path, size_t size, const Descriptor& d, const std::string& url,
                            const Callback& callback) {
    if (path.empty() || size == 0)
        return Fail(6, callback);
    // Checked piece by piece from the file the download wrote, as is the unpacking that follows.
    std::string md5;
    std::string sha256;
    if (!ExUtil::FileDigests(path, &md5, Signed() ? &sha256 : nullptr) || md5 != d.md5) {
        field_report::Record(field_report::Outcome::kRefused, d.md5, url + ": digest differs");
        return Fail(6, callback);
    }
    if (Signed() && sha256 != d.sha256)
        return Fail(6, callback, url, content_signature::kSha256Differs);
    // What the package would unpack to is checked before anything installed is touched.
    {
        std::string why;
        std::unique_ptr<host::ZipReader> archive = host::ZipReader::OpenFile(path);
        if (archive && !ExUtil::CheckDeclaredSizes(archive.get(), Signed() ? d.unpacked : 0, &why))
            return Fail(6, callback, url, why.c_str());
    }
    // Nothing installed is touched when the package would not fit.
    if (free_space::Room room = free_space::Check(size); !room.enough) {
        free_space::Report(update::CurrentSettings().luaZipPath, room);
        callback(false);
        return;
    }
    const update::Settings& settings = update::CurrentSettings();
    if (!SafeSwitches()) {
        const bool installed = InstallDownloaded(path, d.md5).installed;
        if (installed)
            field_report::Record(field_report::Outcome::kInstalled, d.md5, "");
        callback(Filled(installed, d.md5));
        return;
    }

    const Layout at(settings.luaDir);
    const SafeState before = LoadState(at);
    SafeState state = before;
    std::function<void()> keepGood;
    if (settings.luaRollback) {
        // The kept package is good unless it is itself still on trial or was refused.
        const std::string current = ExUtil::Get()->getFileMD5(settings.luaZipPath);
        if (!current.empty() && current != before.trial && current != before.refused) {
            const std::string kept = settings.luaZipPath;
            keepGood = [kept, at] { host::Files::Get().rename(kept, at.good); };
        }
        // On trial from before the swap, so a kill at any later moment is found at the next start.
        state.trial = d.md5;
        // Tried again on purpose (the device held no package to keep in its place).
        if (state.refused == d.md5)
            state.refused.clear();
    }
    // Vouched for from before its rename into place, so a kill right after the rename still
    // leaves a kept package an offline start takes.
    state.keeping = d.md5;
    state.keepingSignatureVerified = Signed();
    SaveState(at, state);
    Outcome out = InstallDownloaded(path, d.md5, keepGood);
    if (!out.installed) {
        SaveState(at, before);
        callback(false);
        return;
    }
    if (out.kept) {
        state.verified = d.md5;
        state.signatureVerified = Signed();
    }
    state.keeping.clear();
    state.keepingSignatureVerified = false;
    SaveState(at, state);
    field_report::Record(field_report::Outcome::kInstalled, d.md5, "");
    callback(Filled(true, d.md5));
}
