/*
 * Keeps the safe-update record in a JSON file and uses it to undo a package that failed. The steps
 * load a SafeState, change it in memory and save it whole. RollBackTrial does the swap; rollBack
 * reaches it while a package is on trial, and FinishInterrupted reaches it for a rollback that was
 * cut short. Once markReady has ended the trial, rollBack no longer gets that far. The digest of
 * the package last filled in is held apart, in memory only.
 */
#include "update/ScriptState.h"
#include "update/FieldReport.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <vector>

#include "kiv/Json.h"
#include "kiv/Log.h"
#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "update/ExLuaSource.h"
#include "update/ExUtil.h"
#include "update/ScriptFiles.h"
#include "update/UpdateSettings.h"

namespace script_package {

namespace {

// These names are the file format: LoadState ignores a key it does not know, so renaming one loses
// the value already stored under it.
const char kTrial[] = "trial";
const char kRefused[] = "refused";
const char kRolledBack[] = "rolled_back";
const char kReason[] = "reason";
const char kVerified[] = "verified";
const char kSignature[] = "signature_verified";
const char kKeeping[] = "keeping";
const char kKeepingSignature[] = "keeping_signature_verified";

}  // namespace

SafeState LoadState(const Layout& at) {
    SafeState s;
    std::string text = host::Files::Get().readText(at.state);
    rapidjson::Document doc;
    Kiv::ParseJson(&doc, text.c_str());
    if (text.empty() || doc.HasParseError() || !doc.IsObject())
        return s;
    // A missing key or a value that is not a string leaves the field empty, so a file with fewer
    // keys still loads.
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
    text_of(kKeeping, s.keeping);
    auto flag_of = [&doc](const char* key) {
        auto it = doc.FindMember(key);
        return it != doc.MemberEnd() && it->value.IsBool() && it->value.IsTrue();
    };
    s.signatureVerified = flag_of(kSignature);
    s.keepingSignatureVerified = flag_of(kKeepingSignature);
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
    // Only while a keep is under way, so a state written outside one reads as before.
    if (!s.keeping.empty()) {
        w.Key(kKeeping);
        w.String(s.keeping.c_str());
        w.Key(kKeepingSignature);
        w.Bool(s.keepingSignatureVerified);
    }
    w.EndObject();
    host::Files& files = host::Files::Get();
    if (!files.writeBytes(at.state, buffer.GetString(), buffer.GetSize())) {
        Kiv::Log::Error(KIV_TAG, "cannot record the script package state %s: %s", at.state.c_str(),
                        files.lastWriteError().c_str());
        return;
    }
    files.syncDirectory(FolderOf(at.state));
}

bool SafeSwitches() {
    const update::Settings& settings = update::CurrentSettings();
    return settings.luaRollback || settings.luaOffline;
}

namespace {

std::string& Filled() {
    static std::string digest;
    return digest;
}

}  // namespace

// The reference stays bound to the one static string and shows every later NoteFilled; copy it to
// keep an earlier digest.
const std::string& FilledFrom() {
    return Filled();
}

void NoteFilled(const std::string& digest) {
    Filled() = digest;
}

bool Vouches(const SafeState& s, const std::string& digest, bool signedContent) {
    // Unset fields are empty too, so an empty digest would equal them and be vouched for.
    if (digest.empty())
        return false;
    // Each digest is paired with its own flag. Under signed content, verified "A" without its flag
    // does not vouch for "A", unless keeping is also "A" with its flag set.
    return (digest == s.verified && (!signedContent || s.signatureVerified)) ||
           (digest == s.keeping && (!signedContent || s.keepingSignatureVerified));
}

bool RollBackTrial(const Layout& at, SafeState& state, const std::string& reason) {
    host::Files& files = host::Files::Get();
    std::vector<uint8_t> good = files.readBytes(at.good);
    if (good.empty())
        return false;
    const SafeState before = state;
    // A resumed rollback finds trial already cleared, and the failed digest is then in refused.
    // With trial "A" and a good package of digest "B", the state saved below has trial empty,
    // refused and rolledBack "A", and verified "B".
    const std::string failed = state.trial.empty() ? state.refused : state.trial;
    state.trial.clear();
    state.refused = failed;
    state.rolledBack = failed;
    // FinishInterrupted passes state.reason itself as the reason, so the field must not be cleared
    // before this assignment.
    state.reason = reason;
    state.verified = Kiv::MD5Util::Encode(good.data(), good.size());
    // Saved before the good package is renamed into place: a kill after the rename must not
    // leave the failed package on record as a trial that never became the kept one.
    SaveState(at, state);
    if (!InstallBytes(good.data(), good.size(), true).kept) {
        // The new state is already on disk, so a failed install has to put the old one back in the
        // file as well as in memory.
        state = before;
        SaveState(at, state);
        return false;
    }
    NoteFilled(state.verified);
    Kiv::Log::Error(KIV_TAG, "rolled back the script package %s: %s", failed.c_str(), reason.c_str());
    if (update::StartEvents* o = update::CurrentStartEvents())
        o->rolledBack(failed, reason);
    field_report::Record(field_report::Outcome::kRolledBack, failed, reason);
    return true;
}

void FinishInterrupted(const Layout& at, SafeState& state) {
    const update::Settings& settings = update::CurrentSettings();
    host::Files& files = host::Files::Get();
    // Both repairs below put the good package back, so without it there is nothing to do.
    if (!files.exists(at.good))
        return;
    if (!state.trial.empty() && !files.exists(settings.luaZipPath)) {
        // Killed between moving the kept package aside as the last good one and keeping the new
        // one: the good one is still the package the device holds.
        if (files.rename(at.good, settings.luaZipPath))
            files.syncDirectory(FolderOf(settings.luaZipPath));
        return;
    }
    // A finished rollback leaves refused set as well; the digest of the kept file tells the two
    // apart, as a file that still has the refused digest was not yet replaced by the good package.
    if (state.trial.empty() && !state.refused.empty() &&
        ExUtil::Get()->getFileMD5(settings.luaZipPath) == state.refused)
        RollBackTrial(at, state, state.reason);
}

}  // namespace script_package

using script_package::Layout;
using script_package::LoadState;
using script_package::RollBackTrial;
using script_package::SafeState;
using script_package::SaveState;

void ExLuaSource::markReady() {
    const update::Settings& settings = update::CurrentSettings();
    if (!settings.luaRollback || settings.luaDir.empty())
        return;
    const Layout at(settings.luaDir);
    SafeState state = LoadState(at);
    // Nothing to clear, which spares a write when this is called again.
    if (state.trial.empty())
        return;
    state.trial.clear();
    SaveState(at, state);
}

bool ExLuaSource::rollBack(const std::string& reason) {
    const update::Settings& settings = update::CurrentSettings();
    if (!settings.luaRollback || !settings.luaHot)
        return false;
    if (script_files::HoldsFiles())
        return script_files::RollBack(reason);
    const Layout at(settings.luaDir);
    SafeState state = LoadState(at);
    // The kept file has to be the package on trial, or the rollback would replace a package the
    // trial says nothing about.
    if (state.trial.empty() || ExUtil::Get()->getFileMD5(settings.luaZipPath) != state.trial)
        return false;
    return RollBackTrial(at, state, reason);
}

const std::string& ExLuaSource::scriptsDigest() const {
    return script_package::FilledFrom();
}

std::pair<std::string, std::string> ExLuaSource::lastRollback() const {
    const update::Settings& settings = update::CurrentSettings();
    if (settings.luaDir.empty())
        return {};
    // Read from the file on each call, so a rollback made in an earlier run is reported too.
    SafeState state = LoadState(Layout(settings.luaDir));
    return {state.rolledBack, state.reason};
}
