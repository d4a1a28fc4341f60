#include "exshell/PublisherSteps.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "exshell/FileIo.h"
#include "exshell/ToolText.h"
#include "kiv/MD5Util.h"
#include "update/ContentFormat.h"
#include "update/ReleaseChoice.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace exshell::publish_steps {

bool Write(const Output& out, const std::string& rel, const std::string& bytes) {
    const fs::path path = out.root / rel;
    std::string present;
    if (ReadWholeFile(path.string(), &present) && present == bytes) {
        out.report->kept.push_back(rel);
        out.meter->add(bytes.size());
        return true;
    }
    out.report->written.push_back(rel);
    if (out.dryRun)
        return true;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!WriteWholeFile(path.string(), bytes)) {
        out.report->error = "cannot write '" + path.string() + "'";
        return false;
    }
    out.meter->add(bytes.size());
    return true;
}

namespace {

// A file that stays in the project, copied by streaming. The copy is digested as it goes: a file
// changed since it was planned would not match its "lists" entry, so the publish stops instead.
bool WriteStreamed(const Output& out, const std::string& rel, const FileEntry& f) {
    const fs::path path = out.root / rel;
    std::string presentMd5;
    uint64_t presentSize = 0;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)) && FileMd5(path.string(), &presentMd5, &presentSize) &&
        presentSize == f.size && presentMd5 == f.md5) {
        out.report->kept.push_back(rel);
        out.meter->add(f.size);
        return true;
    }
    out.report->written.push_back(rel);
    if (out.dryRun)
        return true;
    fs::create_directories(path.parent_path(), ec);
    Kiv::MD5Util digest;
    digest.start();
    bool wrote = true;
    const bool ok = WriteFileWith(path.string(), [&](int fd) {
        const bool read = ReadInChunks(f.source, kStreamChunk, [&](const char* data, size_t n) {
            digest.update(data, n);
            wrote = wrote && WriteAllTo(fd, data, n);
            out.meter->add(n);
        });
        return read && wrote && digest.finish() == f.md5;
    });
    if (!ok) {
        out.report->error =
            "cannot copy '" + f.source + "' to '" + path.string() + "' (or it changed while publishing)";
        return false;
    }
    return true;
}

// Writes the detached signature of `bytes` beside `rel` when signing; otherwise removes one left
// from an earlier signed publish, which would no longer match.
// Removes a file only signed trees have; a dry run reports what the real run does: such a file is
// removed, not left as stale.
void RemoveSignedOnly(const Output& out, const std::string& rel) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(out.root / rel, ec)) &&
        (out.dryRun || fs::remove(out.root / rel, ec))) {
        auto& stale = out.report->stale;
        stale.erase(std::remove(stale.begin(), stale.end(), rel), stale.end());
    }
}

bool WriteSignature(const Plan& plan, const Output& out, const std::string& rel, const std::string& bytes) {
    const std::string sig = rel + content_format::kSignatureSuffix;
    if (plan.secretKey.empty()) {
        RemoveSignedOnly(out, sig);
        return true;
    }
    return Write(out, sig, content_signature::SignatureFile(plan.secretKey, bytes.data(), bytes.size()));
}

// The SHA-256 of a file as served: held bytes, or the project's file read in pieces.
bool ServedSha256(const FileEntry& f, std::string* sha256) {
    if (f.source.empty()) {
        *sha256 = content_signature::Sha256Hex(f.bytes.data(), f.bytes.size());
        return true;
    }
    content_signature::Sha256 digest;
    if (!ReadInChunks(f.source, kStreamChunk, [&](const char* data, size_t n) { digest.update(data, n); }))
        return false;
    *sha256 = digest.finishHex();
    return true;
}

// Signed: the directory's files table beside its "lists", and what the catalogue binds of both.
bool WriteFilesTable(const Plan& plan, const Directory& dir, const Output& out, const std::string& lists,
                     content_format::DirectoryBinding* binding) {
    // Beside its "lists": in a staged release's own folder, the previous release's table stays.
    const std::string rel = plan.resFolder + "/" + dir.plan.name + "/" + content_format::kFilesFile;
    std::vector<content_format::FileFacts> facts;
    for (const auto& f : dir.files) {
        content_format::FileFacts fact{f.name, f.size, ""};
        if (!ServedSha256(f, &fact.sha256)) {
            out.report->error = "cannot read '" + f.source + "'";
            return false;
        }
        facts.push_back(std::move(fact));
    }
    const std::string table = Stamped(out.root / rel, plan, [&](const content_format::Stamp& stamp) {
        return content_format::WriteFilesTable(dir.plan.name, facts, stamp);
    });
    binding->name = dir.plan.name;
    binding->version = dir.plan.version;
    binding->listsSha256 = content_signature::Sha256Hex(lists.data(), lists.size());
    binding->filesSha256 = content_signature::Sha256Hex(table.data(), table.size());
    return Write(out, rel, table) && WriteSignature(plan, out, rel, table);
}

// Files dropped from the directory stay in the tree until --prune: a device that read the old
// "lists" moments ago may still fetch them.
bool WriteDirectory(const Plan& plan, const Directory& dir, const Output& out,
                    content_format::DirectoryBinding* binding) {
    const std::string folder = plan.resFolder + "/" + dir.plan.name + "/";
    std::vector<content_format::ListsEntry> entries;
    for (const auto& f : dir.files) {
        if (!(f.source.empty() ? Write(out, folder + f.name, f.bytes)
                               : WriteStreamed(out, folder + f.name, f)))
            return false;
        entries.push_back({f.name, f.md5});
    }
    const std::string lists = content_format::WriteLists(dir.plan.version, entries);
    if (!plan.secretKey.empty() && !WriteFilesTable(plan, dir, out, lists, binding))
        return false;
    if (plan.secretKey.empty()) {
        RemoveSignedOnly(out, folder + content_format::kFilesFile);
        RemoveSignedOnly(out, folder + content_format::kFilesFile + content_format::kSignatureSuffix);
    }
    return Write(out, folder + content_format::kListsFile, lists) &&
           WriteSignature(plan, out, folder + content_format::kListsFile, lists) &&
           Write(out, folder + content_format::kVersionFile, content_format::WriteVersion(dir.plan.version));
}

bool RefuseLink(const fs::path& path, std::string* error) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return true;
    *error = "'" + path.string() + "' in the output is a symbolic link: publish does not write through links";
    return false;
}

// `out` and every folder from it down to `rel`, and `rel` itself.
bool NoLinkOnTheWay(const fs::path& out, const std::string& rel, std::string* error) {
    fs::path at = out;
    if (!RefuseLink(at, error))
        return false;
    for (const auto& part : fs::path(rel)) {
        at /= part;
        if (!RefuseLink(at, error))
            return false;
    }
    return true;
}

// Every file this plan publishes, relative to DIR/VERSION.
std::set<std::string> PublishedNames(const Plan& plan) {
    std::set<std::string> names;
    if (plan.haveScripts)
        names = {plan.packageName, plan.descriptorName};
    if (plan.haveScripts && !plan.manifestName.empty()) {
        names.insert(plan.manifestName);
        for (const auto& stored : plan.storeFiles)
            names.insert(stored.first);
    }
    if (plan.haveResources)
        names.insert(plan.catalogueName);
    for (const auto& dir : plan.directories) {
        const std::string folder = plan.resFolder + "/" + dir.plan.name + "/";
        for (const auto& f : dir.files)
            names.insert(folder + f.name);
        names.insert(folder + content_format::kListsFile);
        names.insert(folder + content_format::kVersionFile);
    }
    if (!plan.secretKey.empty()) {
        std::set<std::string> signedNames;
        for (const auto& name : names) {
            if (name == plan.descriptorName || name == plan.catalogueName ||
                fs::path(name).filename() == content_format::kListsFile)
                signedNames.insert(name + content_format::kSignatureSuffix);
        }
        names.insert(signedNames.begin(), signedNames.end());
        for (const auto& dir : plan.directories) {
            const std::string table = plan.resFolder + "/" + dir.plan.name + "/" + content_format::kFilesFile;
            names.insert(table);
            names.insert(table + content_format::kSignatureSuffix);
        }
    }
    return names;
}

// The ".sig" files in `out` (relative, sorted) beside a file they sign, and those among them that
// do not verify with `publicKey` (raw; none counted when it is empty).
void TreeSignatures(const fs::path& out, const std::string& publicKey, std::vector<std::string>* all,
                    std::vector<std::string>* foreign) {
    const std::string suffix = content_format::kSignatureSuffix;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(out).generic_string();
        std::error_code fileEc;
        if (!it->is_regular_file(fileEc) || it->is_symlink(fileEc) || rel.size() <= suffix.size() ||
            rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string sig, bytes;
        if (!ReadWholeFile(it->path().string(), &sig) ||
            !ReadWholeFile((out / rel.substr(0, rel.size() - suffix.size())).string(), &bytes))
            continue;
        all->push_back(rel);
        if (!publicKey.empty() && content_signature::Verify(publicKey, bytes.data(), bytes.size(), sig.data(),
                                                            sig.size()) != content_signature::Check::kOk)
            foreign->push_back(rel);
    }
    std::sort(all->begin(), all->end());
    std::sort(foreign->begin(), foreign->end());
}

std::string Joined(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

// With a rollout, the file gains its "rollout" member before it is signed.
bool WithRollout(const Plan& plan, const std::string& name, const std::string& previous, std::string* text,
                 const Output& out) {
    if (plan.rolloutPercent < 0)
        return true;
    if (release_choice::WithRollout(*text, {plan.release, plan.rolloutPercent, previous}, text))
        return true;
    out.report->error = "cannot add the rollout to '" + (out.root / name).string() + "'";
    return false;
}

}  // namespace

std::string ReleaseName(const std::string& packageMd5, const std::vector<std::pair<std::string, int>>& dirs) {
    std::string text = packageMd5;
    for (const auto& [name, version] : dirs)
        text += "\n" + name + " " + std::to_string(version);
    return Kiv::MD5Util::Encode(text.data(), text.size()).substr(0, 16);
}

bool PreviousOf(const std::string& current, std::string* previous) {
    release_choice::Rollout rollout;
    if (release_choice::ReadRollout(current.data(), current.size(), &rollout) && rollout.percent < 100) {
        *previous = rollout.previous;
        return true;
    }
    return release_choice::WithoutRollout(current, previous);
}

void RebindCatalogue(const std::string& from, const std::string& to, std::string* descriptor) {
    rapidjson::Document doc;
    doc.Parse(descriptor->data(), descriptor->size());
    if (from == to || doc.HasParseError() || !doc.IsObject())
        return;
    auto bound = doc.FindMember(content_format::kDescriptorCatalogue);
    if (bound == doc.MemberEnd() || !bound->value.IsString() || from != bound->value.GetString())
        return;
    bound->value.SetString(to.c_str(), doc.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    doc.Accept(w);
    *descriptor = std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// Devices that hold the tree's public key refuse content without signatures or with another key's:
// one forgotten --sign-key would strand every one of them. Such a publish needs the switch that
// says it is meant.
bool CheckSignedTree(const PublishOptions& options, const Plan& plan, const fs::path& out,
                     std::string* error) {
    std::string publicKey;
    if (!plan.secretKey.empty() && !content_signature::PublicKeyOf(plan.secretKey, &publicKey))
        publicKey.clear();
    std::vector<std::string> all, foreign;
    TreeSignatures(out, publicKey, &all, &foreign);
    if (plan.secretKey.empty() && !all.empty() && !options.allowUnsigned) {
        *error = "'" + out.string() + "' is signed (" + Joined(all) +
                 "): an unsigned publish removes these signatures, and devices that hold the key then "
                 "refuse the content; give --sign-key, or --unsigned to publish unsigned all the same";
        return false;
    }
    if (!foreign.empty() && !options.newKey) {
        *error = "'" + out.string() + "' is signed with another key (" + Joined(foreign) +
                 " do not verify with '" + options.signKey +
                 "'): devices that hold the old key would refuse the content; give --new-key to sign "
                 "with this key all the same";
        return false;
    }
    return true;
}

std::string Stamped(const fs::path& old, const Plan& plan,
                    const std::function<std::string(const content_format::Stamp&)>& make) {
    std::string present;
    if (ReadWholeFile(old.string(), &present)) {
        const content_format::Freshness fresh = content_format::ReadFreshness(present.data(), present.size());
        if (fresh.hasSerial && fresh.serial > 0) {
            std::string same = make({fresh.serial, plan.expires});
            if (same == present)
                return same;
        }
    }
    return make({plan.treeSerial + 1, plan.expires});
}

bool WriteScripts(const Plan& plan, const Output& out, const std::string& catalogueSha256) {
    if (!Write(out, plan.packageName, plan.packageBytes))
        return false;
    const std::string sha256 =
        plan.secretKey.empty()
            ? ""
            : content_signature::Sha256Hex(plan.packageBytes.data(), plan.packageBytes.size());
    if (!WriteScriptFiles(plan, out))
        return false;
    // A device bounds the download and the unzip by the sizes only when they are signed.
    const bool signing = !plan.secretKey.empty();
    bool rolled = true;
    const auto make = [&](const content_format::Stamp& stamp) {
        std::string text = content_format::WriteDescriptor(
            plan.packageName, plan.packageMd5, sha256, plan.minShell, signing ? plan.packageBytes.size() : 0,
            signing ? plan.packageUnpacked : 0, stamp, signing ? catalogueSha256 : "", plan.files);
        rolled = rolled && WithRollout(plan, plan.descriptorName, plan.previousDescriptor, &text, out);
        return text;
    };
    const std::string descriptor = signing ? Stamped(out.root / plan.descriptorName, plan, make) : make({});
    if (!rolled)
        return false;
    return Write(out, plan.descriptorName, descriptor) &&
           WriteSignature(plan, out, plan.descriptorName, descriptor);
}

bool WriteResources(const Plan& plan, const Output& out, const std::string& resourceURL,
                    std::string* written) {
    std::vector<content_format::DirectoryBinding> bindings;
    for (const auto& dir : plan.directories) {
        content_format::DirectoryBinding binding;
        if (!WriteDirectory(plan, dir, out, &binding))
            return false;
        bindings.push_back(std::move(binding));
    }
    std::vector<std::string> list;
    for (const auto& dir : plan.directories)
        list.push_back(dir.plan.name);
    bool rolled = true;
    const auto make = [&](const content_format::Stamp& stamp) {
        std::string text =
            plan.secretKey.empty()
                ? content_format::WriteCatalogue(resourceURL, list, plan.games, plan.parallel, plan.minShell)
                : content_format::WriteCatalogue(resourceURL, list, plan.games, plan.parallel, plan.minShell,
                                                 bindings, stamp);
        rolled = rolled && WithRollout(plan, plan.catalogueName, plan.previousCatalogue, &text, out);
        return text;
    };
    const std::string catalogue =
        plan.secretKey.empty() ? make({}) : Stamped(out.root / plan.catalogueName, plan, make);
    if (!rolled)
        return false;
    if (written)
        *written = catalogue;
    return Write(out, plan.catalogueName, catalogue) &&
           WriteSignature(plan, out, plan.catalogueName, catalogue);
}

// A link in the output would carry the writes, and the removal of files no longer published, to
// wherever it points; publishing refuses instead of following it. Only what publishing touches
// counts: the files it writes, the folders on their way, each resource directory's folder, and
// with `prune` the whole tree, which it sweeps.
bool CheckOutput(const Plan& plan, const fs::path& out, bool prune, std::string* error) {
    for (const auto& rel : PublishedNames(plan)) {
        if (!NoLinkOnTheWay(out, rel, error))
            return false;
    }
    std::vector<fs::path> swept;
    if (prune)
        swept.push_back(out);
    for (const auto& dir : plan.directories)
        swept.push_back(out / plan.resFolder / dir.plan.name);
    // Every folder on the way is now known to be no link, so these walks stay inside `out`.
    for (const auto& folder : swept) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!RefuseLink(it->path(), error))
                return false;
        }
    }
    return true;
}

// Files below `out` that the plan does not publish, sorted. A link counts as a file (CheckOutput
// has refused links when they would be removed).
std::vector<std::string> StaleNames(const Plan& plan, const fs::path& out) {
    const std::set<std::string> published = PublishedNames(plan);
    std::vector<std::string> stale;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            continue;
        const std::string rel = it->path().lexically_relative(out).generic_string();
        if (!published.count(rel))
            stale.push_back(rel);
    }
    std::sort(stale.begin(), stale.end());
    return stale;
}

// Removes the stale files and the folders they leave empty (never `out` itself).
bool Prune(const std::vector<std::string>& stale, const fs::path& out, std::string* error) {
    for (const auto& rel : stale) {
        std::error_code ec;
        fs::remove(out / rel, ec);
        if (ec) {
            *error = "cannot remove '" + (out / rel).string() + "': " + ec.message();
            return false;
        }
        for (fs::path folder = fs::path(rel).parent_path(); !folder.empty(); folder = folder.parent_path()) {
            if (!fs::is_empty(out / folder, ec) || ec || !fs::remove(out / folder, ec))
                break;
        }
    }
    return true;
}

}  // namespace exshell::publish_steps
