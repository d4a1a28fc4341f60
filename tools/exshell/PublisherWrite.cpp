#include "exshell/PublisherSteps.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "exshell/FileIo.h"
#include "exshell/ToolText.h"
#include "kiv/MD5Util.h"
#include "update/ContentFormat.h"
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
bool WriteSignature(const Plan& plan, const Output& out, const std::string& rel, const std::string& bytes) {
    const std::string sig = rel + content_format::kSignatureSuffix;
    if (plan.secretKey.empty()) {
        std::error_code ec;
        // A dry run reports what the real run does: such a file is removed, not left as stale.
        if (fs::is_regular_file(fs::symlink_status(out.root / sig, ec)) &&
            (out.dryRun || fs::remove(out.root / sig, ec))) {
            auto& stale = out.report->stale;
            stale.erase(std::remove(stale.begin(), stale.end(), sig), stale.end());
        }
        return true;
    }
    return Write(out, sig, content_signature::SignatureFile(plan.secretKey, bytes.data(), bytes.size()));
}

// Files dropped from the directory stay in the tree until --prune: a device that read the old
// "lists" moments ago may still fetch them.
bool WriteDirectory(const Plan& plan, const Directory& dir, const Output& out) {
    const std::string folder = std::string(content_format::kResourceFolder) + "/" + dir.plan.name + "/";
    std::vector<content_format::ListsEntry> entries;
    for (const auto& f : dir.files) {
        if (!(f.source.empty() ? Write(out, folder + f.name, f.bytes)
                               : WriteStreamed(out, folder + f.name, f)))
            return false;
        entries.push_back({f.name, f.md5});
    }
    const std::string lists = content_format::WriteLists(dir.plan.version, entries);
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
        const std::string folder = std::string(content_format::kResourceFolder) + "/" + dir.plan.name + "/";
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

}  // namespace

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

bool WriteScripts(const Plan& plan, const Output& out) {
    if (!Write(out, plan.packageName, plan.packageBytes))
        return false;
    const std::string sha256 =
        plan.secretKey.empty()
            ? ""
            : content_signature::Sha256Hex(plan.packageBytes.data(), plan.packageBytes.size());
    if (!WriteScriptFiles(plan, out))
        return false;
    const std::string descriptor =
        content_format::WriteDescriptor(plan.packageName, plan.packageMd5, sha256, plan.minShell, plan.files);
    return Write(out, plan.descriptorName, descriptor) &&
           WriteSignature(plan, out, plan.descriptorName, descriptor);
}

bool WriteResources(const Plan& plan, const Output& out, const std::string& resourceURL) {
    for (const auto& dir : plan.directories) {
        if (!WriteDirectory(plan, dir, out))
            return false;
    }
    std::vector<std::string> list;
    for (const auto& dir : plan.directories)
        list.push_back(dir.plan.name);
    const std::string catalogue =
        content_format::WriteCatalogue(resourceURL, list, plan.games, plan.parallel, plan.minShell);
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
        swept.push_back(out / content_format::kResourceFolder / dir.plan.name);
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
