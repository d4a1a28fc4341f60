// The script tree by the file: each script compressed on its own into a store named by its digest,
// and the manifest that lists them, named by its own digest, for the descriptor to name.
#include <filesystem>

#include "exshell/PublisherSteps.h"
#include "update/FileManifest.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace exshell::publish_steps {

namespace {

// The downloads a device keeps in flight for the files: the scripts' "parallel", 1 to
// kMaxParallel; absent, the descriptor leaves it out.
bool ReadFilesParallel(const rapidjson::Value& scripts, const std::string& where, int* parallel,
                       std::string* error) {
    const rapidjson::Value* p = Member(scripts, content_format::kDescriptorParallel);
    if (!p)
        return true;
    if (!p->IsInt() || p->GetInt() < 1 || p->GetInt() > content_format::kMaxParallel) {
        *error = where + ": \"parallel\" must be a whole number from 1 to " +
                 std::to_string(content_format::kMaxParallel);
        return false;
    }
    *parallel = p->GetInt();
    return true;
}

}  // namespace

bool PlanScriptFiles(const rapidjson::Value& scripts, const std::string& where, Plan* plan,
                     std::string* error) {
    if (!ReadFilesParallel(scripts, where, &plan->files.parallel, error))
        return false;
    std::vector<file_manifest::Entry> entries;
    uint64_t storedBytes = 0;
    for (const FileEntry& f : plan->scripts) {
        if (f.name == file_manifest::kInstalledName || f.name.find('\n') != std::string::npos ||
            f.name.find('\r') != std::string::npos) {
            *error = where + ": script '" + f.name + "' cannot be named in the manifest of the script files";
            return false;
        }
        file_manifest::Entry e;
        e.path = f.name;
        e.size = f.bytes.size();
        e.sha256 = content_signature::Sha256Hex(f.bytes.data(), f.bytes.size());
        std::string stored;
        if (!file_manifest::Compress(f.bytes.data(), f.bytes.size(), &stored)) {
            *error = where + ": cannot compress script '" + f.name + "'";
            return false;
        }
        e.stored = stored.size();
        storedBytes += stored.size();
        plan->storeFiles.emplace_back(file_manifest::StoreName(e.sha256), std::move(stored));
        entries.push_back(std::move(e));
    }
    plan->manifestBytes = file_manifest::WriteManifest(std::move(entries));
    std::vector<file_manifest::Entry> check;
    std::string why;
    if (!file_manifest::ReadManifest(plan->manifestBytes.data(), plan->manifestBytes.size(), &check, &why)) {
        *error = where + ": the manifest of the script files " + why;
        return false;
    }
    plan->files.sha256 = content_signature::Sha256Hex(plan->manifestBytes.data(), plan->manifestBytes.size());
    plan->manifestName = file_manifest::ManifestName(plan->files.sha256);
    plan->files.manifest = plan->manifestName;
    plan->files.filesSize = storedBytes + plan->manifestBytes.size();
    plan->files.zipSize = plan->packageBytes.size();
    return true;
}

bool WriteScriptFiles(const Plan& plan, const Output& out) {
    for (const auto& [rel, bytes] : plan.storeFiles) {
        // Named by its content: a file already there is the same script, whatever compressed it,
        // and is never rewritten, so caches keep it.
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(out.root / rel, ec))) {
            out.report->kept.push_back(rel);
            continue;
        }
        if (!Write(out, rel, bytes))
            return false;
    }
    return Write(out, plan.manifestName, plan.manifestBytes);
}

}  // namespace exshell::publish_steps
